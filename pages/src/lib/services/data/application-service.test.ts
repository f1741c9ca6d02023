// The data services against the API stand-in: what each operation sends, the
// cached applicant lookup, the identity-id mark and the device-check result.
import { afterAll, beforeAll, beforeEach, describe, expect, test, vi } from 'vitest';
import { createApolloClient } from '$lib/services/graphql/client';
import {
  adminCall,
  MemoryStorage,
  READY_USER,
  startSignedIn,
  type Standins
} from '$lib/services/graphql/test-standins';
import { ApplicationService } from './application-service';
import { EventLogger } from './event-logger';
import { RemainingTimeService } from './remaining-time-service';
import { StorageKey } from './types';

// Every test makes round trips to the stand-ins running in this process: seconds on a loaded machine.
vi.setConfig({ testTimeout: 30000 });

let s: Standins;
let token: string;
let sub: string;

const admin = (path: string, method = 'GET', body?: unknown) => adminCall(s, path, method, body);

const sentCount = async (operationName: string) =>
  ((await admin(`/_test/graphql-requests?transport=http&operationName=${operationName}`)) as unknown[]).length;

function client() {
  return createApolloClient({ url: s.endpoints.graphql.endpoint, region: s.endpoints.region, accessToken: () => token });
}

function service(storage: Storage = new MemoryStorage() as unknown as Storage, userId = () => sub) {
  return new ApplicationService({ client: client(), userId, storage: () => storage });
}

beforeAll(async () => {
  ({ standins: s, token, sub } = await startSignedIn());
}, 30000);

afterAll(async () => {
  await s?.close();
});

beforeEach(async () => {
  await admin('/_test/graphql-requests', 'DELETE');
  await admin('/_test/faults', 'DELETE');
});

describe('ApplicationService', () => {
  test('the applicant lookup is sent once per user, then served from the cache', async () => {
    const svc = service();
    const app = await svc.getExamenesByAppId('10');
    expect(app?.id).toBe('10');
    expect(app?.examenes.map((e) => e.id)).toEqual(['9001', '9002', '9003']);
    const stages = await svc.getEtapas();
    expect(stages.length).toBeGreaterThan(0);
    await svc.getExamenesByAppId('10');
    expect(await sentCount('GetAplicanteBySub')).toBe(1);
    // The exam-list form is network-only.
    expect(await sentCount('GetApplication')).toBe(2);
  });

  test('an application that is not the user\'s gives no result', async () => {
    expect(await service().getExamenesByAppId('999')).toBeUndefined();
  });

  test('the application form answers a copy that the page may change', async () => {
    const app = await service().getApplicationById('10');
    app.institucion.nombre = 'changed';
    expect(app.institucion.id).toBe('1');
  });

  test('the full applicant form and the user card record', async () => {
    const applicant = await service().aplicanteBySub(sub);
    expect(applicant.cognitoSub).toBe(sub);
    expect(applicant.login).toBe(READY_USER.username);
  });

  test('the identity id is reported once per user and device', async () => {
    const storage = new MemoryStorage() as unknown as Storage;
    const svc = service(storage);
    expect(await svc.saveIdentityIdOncePerDevice('us-east-1:abc')).toBe(true);
    expect(storage.getItem(`${StorageKey.identityIdSaved}:${sub}`)).toBe('us-east-1:abc');
    expect(await svc.saveIdentityIdOncePerDevice('us-east-1:abc')).toBe(true);
    expect(await sentCount('SaveIdentityId')).toBe(1);
    // A different identity id is reported again.
    expect(await svc.saveIdentityIdOncePerDevice('us-east-1:def')).toBe(true);
    expect(await sentCount('SaveIdentityId')).toBe(2);
  });

  test('an answer of false stores nothing; nobody signed in sends nothing', async () => {
    await admin('/_test/faults', 'POST', { field: 'spSaveIdentityId', value: false });
    const storage = new MemoryStorage() as unknown as Storage;
    expect(await service(storage).saveIdentityIdOncePerDevice('us-east-1:abc')).toBe(false);
    expect(storage.getItem(`${StorageKey.identityIdSaved}:${sub}`)).toBeNull();
    expect(await service(storage, () => '').saveIdentityIdOncePerDevice('us-east-1:abc')).toBe(false);
    expect(await service(storage).saveIdentityIdOncePerDevice('')).toBe(false);
    expect(await sentCount('SaveIdentityId')).toBe(1);
  });

  test('a GraphQL error in a mutation answer rejects the operation', async () => {
    await admin('/_test/faults', 'POST', { field: 'spSaveConexion', message: 'no connection' });
    await expect(service().saveConexion('9001')).rejects.toThrow(/no connection/);
  });
});

describe('device-check result', () => {
  test.each([
    ['no key', null, false, undefined, undefined],
    ['a stored object', '{"videoId":"cam","audioId":"mic"}', true, 'cam', 'mic'],
    ['not JSON', 'cam', false, undefined, undefined],
    ['JSON that is not an object', '"cam"', false, undefined, undefined],
    ['null', 'null', false, undefined, undefined],
    ['a list', '["cam","mic"]', false, undefined, undefined]
  ])('read at creation: %s', (_, stored, completed, video, audio) => {
    const storage = new MemoryStorage() as unknown as Storage;
    if (stored !== null) storage.setItem(StorageKey.systemConfigSettings, stored);
    const svc = service(storage);
    expect([svc.systemConfigCompleted, svc.appVideoId, svc.appAudioId]).toEqual([completed, video, audio]);
  });

  test('marking completed writes {videoId, audioId}; uncompleted removes the key', () => {
    const storage = new MemoryStorage() as unknown as Storage;
    const svc = service(storage);
    svc.markSystemConfigCompleted('cam-1', 'mic-1');
    expect(storage.getItem(StorageKey.systemConfigSettings)).toBe('{"videoId":"cam-1","audioId":"mic-1"}');
    expect(service(storage).appVideoId).toBe('cam-1');
    svc.markSystemConfigUncompleted();
    expect([svc.systemConfigCompleted, svc.appVideoId, svc.appAudioId]).toEqual([false, undefined, undefined]);
    expect(storage.getItem(StorageKey.systemConfigSettings)).toBeNull();
  });

  test('the system-check stage description', async () => {
    expect(await service().getSystemStage()).toEqual({
      blacklist: [],
      blockedShortcuts: [],
      idStage: '2',
      instructions: 'Favor de seleccionar la cámara y micrófono que usará durante la aplicación'
    });
  });
});

describe('RemainingTimeService and EventLogger', () => {
  test('the remaining time is asked every time; no schedule id sends nothing', async () => {
    const svc = new RemainingTimeService(client());
    const first = await svc.getTiempoRestante('401');
    expect(first).toBeGreaterThan(7000);
    await svc.getTiempoRestante('401');
    await expect(svc.getTiempoRestante('')).rejects.toThrow('idHorario is required');
    await expect(svc.getTiempoRestante(undefined)).rejects.toThrow('idHorario is required');
    expect(await sentCount('GetTiempoRestante')).toBe(2);
  });

  test('a forbidden-program event is recorded', async () => {
    const logger = new EventLogger(client());
    const ok = await logger.logProcess({
      cognitoSub: sub,
      idAplicacion: '10',
      idAplicanteExamen: '9001',
      idExamen: '301',
      idInstitucion: '1',
      programaDetectado: 'obs',
      tipoEvento: 'BLACKLISTED_PROCESS_DETECTED'
    });
    expect(ok).toBe(true);
    const rows = (await admin('/_test/tables/events_os')) as Array<Record<string, unknown>>;
    expect(JSON.stringify(rows)).toContain('obs');
  });
});
