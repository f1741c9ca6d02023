import { describe, expect, test } from 'vitest';
import {
  checkFile,
  documentKeyBase,
  errorDescription,
  findStoredExtension,
  isAuthError,
  MAX_FILE_BYTES,
  withAuthRetry
} from './document-rules';

describe('checkFile', () => {
  test.each([
    // name, size, type, outcome
    ['a.pdf', MAX_FILE_BYTES, 'application/pdf', '.pdf application/pdf'],
    ['a.pdf', 0, 'application/pdf', 'empty'],
    ['a.docx', 0, '', 'empty'],
    ['a.pdf', 1, 'application/pdf', '.pdf application/pdf'],
    ['a.pdf', MAX_FILE_BYTES + 1, 'application/pdf', 'too_large'],
    ['a.docx', 10, 'application/vnd.openxmlformats-officedocument.wordprocessingml.document', 'type_not_allowed'],
    ['a.docx', MAX_FILE_BYTES + 1, '', 'too_large'],
    ['Scan.PDF', 10, '', '.pdf application/pdf'],
    ['x.png', 10, 'image/jpeg', 'type_not_allowed'],
    ['x.pdf', 10, 'image/jpg', '.pdf application/pdf'],
    ['x.pdf', 10, 'application/octet-stream', '.pdf application/pdf'],
    ['x.pdf', 10, ' Application/PDF ', '.pdf application/pdf'],
    ['foto.JPEG', 10, 'image/jpeg', '.jpeg image/jpeg'],
    ['foto.jpg', 10, 'image/jpeg', '.jpg image/jpeg'],
    ['foto.png', 10, 'image/png', '.png image/png'],
    ['pdf', 10, '', 'type_not_allowed']
  ])('%s, %i bytes, %j → %s', (name, size, type, outcome) => {
    const r = checkFile({ name, size, type });
    expect(r.ok ? `${r.extension} ${r.contentType}` : r.reason).toBe(outcome);
  });
});

test('document keys', () => {
  expect(
    documentKeyBase({ idInstitucion: '1', idAplicacion: '10', identityId: 'us-east-1:abc', nombre: ' Acta de nacimiento ' })
  ).toBe('1/10/us-east-1:abc/files/acta_de_nacimiento');
  expect(() => documentKeyBase({ idInstitucion: '1', idAplicacion: '10', identityId: '', nombre: 'x' })).toThrow(
    'missing_identity_id'
  );
});

const awsError = (name: string, status?: number, code?: string) =>
  Object.assign(new Error(`${name} happened`), { name, ...(code ? { Code: code } : {}), $metadata: { httpStatusCode: status } });

describe('storage failures', () => {
  test.each([
    [awsError('Whatever', 401), true],
    [awsError('AccessDenied', 403), true],
    [awsError('S3ServiceException', 400, 'ExpiredToken'), true],
    [awsError('CredentialsProviderError'), true],
    [{ code: 'TokenRefreshRequired' }, true],
    [awsError('NoSuchBucket', 404), false],
    [new TypeError('Failed to fetch'), false],
    ['text', false]
  ])('isAuthError %#', (error, auth) => expect(isAuthError(error)).toBe(auth));

  test.each([
    [awsError('AccessDenied', 403, 'AccessDenied'), 'AccessDenied · 403'],
    [awsError('S3ServiceException', 400, 'ExpiredToken'), 'ExpiredToken · S3ServiceException · 400'],
    [Object.assign(new Error('x'), { name: '' }), undefined],
    [{}, undefined],
    [new TypeError('Failed to fetch'), 'TypeError']
  ])('errorDescription %#', (error, text) => expect(errorDescription(error)).toBe(text));
});

describe('withAuthRetry', () => {
  test('two 401 failures, then success: waits 300 and 600 ms', async () => {
    const waits: number[] = [];
    let calls = 0;
    const result = await withAuthRetry(
      async (n) => {
        calls++;
        if (n < 3) throw awsError('Unauthorized', 401);
        return 'stored';
      },
      async (ms) => void waits.push(ms)
    );
    expect([result, calls, waits]).toEqual(['stored', 3, [300, 600]]);
  });

  test('three authorisation failures end with the third', async () => {
    const waits: number[] = [];
    await expect(
      withAuthRetry(
        async (n) => {
          throw awsError(`AccessDenied${n}`, 403);
        },
        async (ms) => void waits.push(ms)
      )
    ).rejects.toThrow('AccessDenied3');
    expect(waits).toEqual([300, 600]);
  });

  test('any other failure ends at once', async () => {
    let calls = 0;
    await expect(
      withAuthRetry(
        async () => {
          calls++;
          throw awsError('NoSuchBucket', 404);
        },
        async () => {}
      )
    ).rejects.toThrow('NoSuchBucket');
    expect(calls).toBe(1);
  });
});

test('the stored extension is the first that answers', async () => {
  const asked: string[] = [];
  const stored = new Set(['k.png', 'k.pdf']);
  const exists = async (key: string) => {
    asked.push(key);
    if (!stored.has(key)) throw new Error('NotFound');
  };
  expect(await findStoredExtension('k', exists)).toBe('.pdf');
  expect(asked).toEqual(['k.pdf']);
  asked.length = 0;
  stored.clear();
  stored.add('k.jpg');
  expect(await findStoredExtension('k', exists)).toBe('.jpg');
  expect(asked).toEqual(['k.pdf', 'k.png', 'k.jpeg', 'k.jpg']);
  expect(await findStoredExtension('none', exists)).toBeNull();
});
