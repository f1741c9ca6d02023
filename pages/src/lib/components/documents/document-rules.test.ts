import { describe, expect, test } from 'vitest';
import {
  checkContent,
  checkFile,
  documentKeyBase,
  errorDescription,
  findStoredExtension,
  isAuthError,
  MAX_FILE_BYTES,
  readHead,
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

const bytes = (...parts: (string | number[])[]) =>
  new Uint8Array(parts.flatMap((p) => (typeof p === 'string' ? [...new TextEncoder().encode(p)] : p)));
const PDF = bytes('%PDF-1.7\n%\xe2\xe3\n1 0 obj');
const PNG = bytes([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13], 'IHDR');
const JPEG = bytes([0xff, 0xd8, 0xff, 0xe0, 0, 16], 'JFIF');
const WINDOWS_PROGRAM = bytes('MZ', [0x90, 0, 3, 0, 0, 0, 4, 0], 'This program cannot be run in DOS mode.');

describe('a file is what its content is, whatever its name and type say', () => {
  test.each([
    // name, type, content, outcome (of the name/type check, then of the content check)
    ['acta.pdf', 'application/pdf', PDF, 'ok'],
    ['Scan.PDF', '', PDF, 'ok'],
    ['foto.png', 'image/png', PNG, 'ok'],
    ['foto.JPEG', 'image/jpeg', JPEG, 'ok'],
    ['foto.jpg', 'image/jpg', JPEG, 'ok'],
    ['programa.pdf', 'application/pdf', WINDOWS_PROGRAM, 'content_unrecognised'],
    ['programa.jpg', '', WINDOWS_PROGRAM, 'content_unrecognised'],
    ['notas.pdf', 'application/pdf', bytes('Hola, esto es texto'), 'content_unrecognised'],
    ['casi.pdf', 'application/pdf', bytes('%PDF'), 'content_unrecognised'],
    ['casi.jpg', 'image/jpeg', bytes([0xff, 0xd8]), 'content_unrecognised'],
    ['espacio.pdf', 'application/pdf', bytes(' %PDF-1.4'), 'content_unrecognised'],
    ['foto.pdf', 'application/pdf', PNG, 'content_mismatch PNG PDF'],
    ['foto.png', 'application/octet-stream', JPEG, 'content_mismatch JPEG PNG'],
    ['scan.jpg', 'image/jpeg', PDF, 'content_mismatch PDF JPEG'],
    // The declared type still has to agree with the name first.
    ['foto.png', 'image/jpeg', PNG, 'type_not_allowed'],
    ['programa.exe', 'application/pdf', PDF, 'type_not_allowed']
  ])('%s (%j)', async (name, type, content, outcome) => {
    const file = new File([content as BlobPart], name, { type });
    const checked = checkFile(file);
    if (!checked.ok) return expect(checked.reason).toBe(outcome);
    const r = checkContent(checked.extension, await readHead(file));
    expect(r.ok ? 'ok' : r.reason === 'content_mismatch' ? `${r.reason} ${r.actual} ${r.expected}` : r.reason).toBe(outcome);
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
