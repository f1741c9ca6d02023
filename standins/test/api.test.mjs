// The GraphQL API over HTTP: every document the pages send, the recorded wire form, the token
// check, persisted answers and states, and injected faults.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { admin as adminCall, adminRequest, graphql, READY, signIn, startForTest } from '../testing/helpers.mjs';
import { DOCUMENTS, SUB } from '../testing/documents.mjs';

let s;
let token;
before(async () => {
  s = await startForTest();
  token = (await signIn(s.endpoints, READY)).AccessToken;
});
after(() => s.close());

const admin = (p, method = 'GET', body = undefined) => adminCall(s.endpoints, p, method, body);

test('every document the pages send is answered without errors', async () => {
  for (const [name, query, variables] of DOCUMENTS) {
    const { status, body } = await graphql(s.endpoints, token, name, query, variables);
    assert.equal(status, 200, name);
    assert.equal(body.errors, undefined, `${name}: ${JSON.stringify(body.errors)}`);
    assert.notEqual(Object.values(body.data)[0], null, name);
  }
});

test('seeded answers: exams, configuration, questions of every kind', async () => {
  const q = async (i) => (await graphql(s.endpoints, token, DOCUMENTS[i][0], DOCUMENTS[i][1], DOCUMENTS[i][2])).body.data;
  const exams = (await q(1)).spAplicacionesByAplicanteSub[0].examenes;
  assert.deepEqual(exams.map((e) => e.id), ['9001', '9002', '9003']);
  assert.equal(exams[0].configuracionIngreso.id, exams[2].configuracionIngreso.id);
  const config = (await q(5)).spConfiguracionAplicacion;
  assert.equal(config.programas.bloqueoProgramas, true);
  assert.ok(config.programas.programasBloqueados.includes('gnome-calculator'));
  assert.ok(config.shortcuts.shortcutsBloqueados.includes('Alt+F4'));
  const remaining = (await q(6)).spTiempoRestante;
  assert.ok(remaining > 7000 && remaining <= 7200);
  const structure = (await q(7)).tgPreguntas;
  const ids = structure.secciones.flatMap((sec) => sec.reactivos.map((r) => r.idReactivo));
  const kinds = new Set();
  for (const id of ids) {
    const { detalle } = (await graphql(s.endpoints, token, 'GetReactivo', DOCUMENTS[9][1], { id })).body.data.tgReactivo;
    kinds.add(detalle ? JSON.parse(detalle).tipo ?? 'multiple_choice' : 'older record');
  }
  assert.deepEqual([...kinds].sort(), ['column_relation', 'multiple_choice', 'older record', 'open_answer']);
  const institution = (await q(4)).spInstitucion;
  assert.deepEqual(JSON.parse(institution.config).colors.primary, '#1d4ed8');
});

test('the request is recorded exactly as it arrived', async () => {
  await admin('/_test/graphql-requests', 'DELETE');
  const [name, query, variables] = DOCUMENTS[4];
  await graphql(s.endpoints, token, name, query, variables);
  const [recorded] = await admin('/_test/graphql-requests?operationName=GetInstitucion');
  assert.equal(recorded.body, JSON.stringify({ operationName: name, variables, query }));
  const headers = Object.fromEntries(recorded.headers.map(([k, v]) => [k.toLowerCase(), v]));
  assert.equal(headers.authorization, token);
  assert.equal(headers['x-amz-user-agent'], 'aws-amplify/zelvane-test');
  assert.equal(recorded.status, 200);
});

test('answers, states and events persist', async () => {
  const save = (idPregunta, respuesta, idEstado) => graphql(s.endpoints, token, 'SaveRespuesta', DOCUMENTS[19][1],
    { input: { idAplicacion: '10', idAplicanteExamen: '9001', idPregunta, respuesta, idEstado } });
  await save('7003', '{"respuestas":[{"idRespuesta":"7003","idRespuestaSeleccionada":"Las plantas "}],"acierto":null}', '3');
  await save('7003', '{"respuestas":[],"acierto":null}', '2');
  const answers = (await graphql(s.endpoints, token, 'GetRespuestasCompletadas', DOCUMENTS[8][1], { idAplicanteExamen: '9001' }))
    .body.data.tgRespuestasCompletadasByAplicanteExamen;
  const open = answers.find((a) => a.idPregunta === '7003');
  assert.equal(open.detalle, '{"respuestas":[],"acierto":null}');
  assert.equal(open.idEstado, '2');
  const structure = (await graphql(s.endpoints, token, 'MyQuery', DOCUMENTS[7][1], { idAplicanteExamen: '9001' })).body.data.tgPreguntas;
  const chip = structure.secciones.flatMap((x) => x.reactivos).find((r) => r.idReactivo === '7003');
  assert.equal(chip.idEstado, 2);

  await graphql(s.endpoints, token, 'SpChangeEstadoAplicanteExamen', DOCUMENTS[21][1], { input: { idAplicanteExamen: '9001', idEstado: '5' } });
  const changes = await admin('/_test/tables/state_changes');
  assert.ok(changes.some((c) => c.id_aplicante_examen === '9001' && c.id_estado === '5' && c.mutation === 'sp'));
  const events = await admin('/_test/tables/events_os');
  assert.equal(JSON.parse(events[0].input).programaDetectado, 'gnome-calculator');
  const log = await admin('/_test/tables/answer_log');
  assert.ok(log.length >= 3);
  // Credentials are not readable through the admin endpoint.
  assert.equal((await adminRequest(s.endpoints, '/_test/tables/users')).status, 404);
});

test('requests without a valid token are refused', async () => {
  const [name, query, variables] = DOCUMENTS[4];
  const cases = [
    { name: 'no token', token: '', message: 'Valid authorization header not provided.' },
    { name: 'garbage', token: 'abc.def.ghi', message: 'Valid authorization header not provided.' },
    { name: 'tampered', token: `${token.slice(0, -4)}AAAA`, message: 'Valid authorization header not provided.' },
  ];
  for (const c of cases) {
    const r = await graphql(s.endpoints, c.token, name, query, variables);
    assert.equal(r.status, 401, c.name);
    assert.equal(r.body.errors[0].errorType, 'UnauthorizedException', c.name);
    assert.equal(r.body.errors[0].message, c.message, c.name);
  }
  const expired = await startForTest({ tokenLifetime: 1 });
  try {
    const short = (await signIn(expired.endpoints, READY)).AccessToken;
    await new Promise((r) => setTimeout(r, 1100));
    const r = await graphql(expired.endpoints, short, name, query, variables);
    assert.equal(r.status, 401);
    assert.equal(r.body.errors[0].message, 'Token has expired.');
  } finally {
    await expired.close();
  }
});

test("another user's records are refused", async () => {
  const other = (await signIn(s.endpoints, { username: 'aspirante.anonimo', password: 'Anonimo#2025' })).AccessToken;
  for (const i of [0, 7, 16]) {
    const [name, query, variables] = DOCUMENTS[i];
    const r = await graphql(s.endpoints, other, name, query, variables);
    assert.equal(r.body.errors?.[0]?.errorType, 'Unauthorized', name);
  }
  const mine = await graphql(s.endpoints, other, 'GetAplicationsBySub', DOCUMENTS[0][1], { id: '5b1f0c1e-7a3d-4c2e-9f4a-0d6e2a1b3c03' });
  assert.deepEqual(mine.body.data.spAplicacionesByAplicanteSub, []);
});

test('injected faults: data with errors, a replaced value, a failed request', async () => {
  await admin('/_test/faults', 'POST', { field: 'spInstitucion', message: 'boom' });
  const withErrors = await graphql(s.endpoints, token, 'GetInstitucion', DOCUMENTS[4][1], { id: '1' });
  assert.deepEqual(withErrors.body.data, { spInstitucion: null });
  assert.equal(withErrors.body.errors[0].message, 'boom');
  assert.equal((await graphql(s.endpoints, token, 'GetInstitucion', DOCUMENTS[4][1], { id: '1' })).body.errors, undefined);

  await admin('/_test/faults', 'POST', { field: 'spSaveIdentityId', value: false });
  const refused = await graphql(s.endpoints, token, 'SaveIdentityId', DOCUMENTS[17][1], DOCUMENTS[17][2]);
  assert.equal(refused.body.data.spSaveIdentityId, false);

  await admin('/_test/faults', 'POST', { operationName: 'GetTiempoRestante', status: 503, times: 2 });
  assert.equal((await graphql(s.endpoints, token, 'GetTiempoRestante', DOCUMENTS[6][1], { idHorario: '401' })).status, 503);
  assert.equal((await graphql(s.endpoints, token, 'GetTiempoRestante', DOCUMENTS[6][1], { idHorario: '401' })).status, 503);
  assert.equal((await graphql(s.endpoints, token, 'GetTiempoRestante', DOCUMENTS[6][1], { idHorario: '401' })).status, 200);

  // A late answer: held, then answered as usual; a delay given with a field is refused.
  await admin('/_test/faults', 'POST', { operationName: 'GetTiempoRestante', delayMs: 300 });
  const asked = Date.now();
  const late = await graphql(s.endpoints, token, 'GetTiempoRestante', DOCUMENTS[6][1], { idHorario: '401' });
  assert.ok(Date.now() - asked >= 300, 'answered before the delay');
  assert.equal(late.status, 200);
  assert.equal(typeof late.body.data.spTiempoRestante, 'number');
  assert.equal((await adminRequest(s.endpoints, '/_test/faults', { method: 'POST', body: { field: 'spInstitucion', delayMs: 1 } })).status, 400);

  await admin('/_test/schedules', 'POST', { idHorario: '401', remainingSeconds: 0 });
  assert.equal((await graphql(s.endpoints, token, 'GetTiempoRestante', DOCUMENTS[6][1], { idHorario: '401' })).body.data.spTiempoRestante, 0);
});

test('delivery faults: a held request reaches the API after its client gave up; a copy comes again later', async () => {
  const [name, query] = DOCUMENTS.find(([n]) => n === 'SaveRespuesta');
  const save = (id, question = '7005') => ({
    input: { idAplicacion: '10', idAplicanteExamen: '9001', idPregunta: question, idEstado: '3',
      respuesta: JSON.stringify({ respuestas: [{ idRespuesta: id, idRespuestaSeleccionada: id }], acierto: null }) },
  });
  const stored = async () => {
    const row = (await admin('/_test/tables/answers')).find((a) => a.id_aplicante_examen === '9001' && a.id_pregunta === '7005');
    return row && JSON.parse(row.detalle).respuestas[0].idRespuesta;
  };
  const wait = (ms) => new Promise((r) => setTimeout(r, ms));
  const bad = await adminRequest(s.endpoints, '/_test/faults', { method: 'POST', body: { operationName: name, holdMs: -1 } });
  assert.equal(bad.status, 400);

  // Held: only the save of question 7005 matches; the client gives up after 100 ms.
  await admin('/_test/faults', 'POST', { operationName: name, match: { idPregunta: '7005' }, holdMs: 400 });
  assert.equal((await graphql(s.endpoints, token, name, query, save('otra', '7004'))).status, 200);
  const gaveUp = await graphql(s.endpoints, token, name, query, save('antigua'), { signal: AbortSignal.timeout(100) })
    .then(() => 'answered', (e) => e.name);
  assert.equal(gaveUp, 'TimeoutError');
  assert.equal(await stored(), undefined);
  assert.equal((await graphql(s.endpoints, token, name, query, save('nueva'))).status, 200);
  assert.equal(await stored(), 'nueva');
  await wait(500);
  assert.equal(await stored(), 'antigua');

  // Duplicated: answered at once, and its copy lands after the newer save.
  await admin('/_test/faults', 'POST', { operationName: name, duplicateAfterMs: 300 });
  assert.deepEqual((await graphql(s.endpoints, token, name, query, save('copiada'))).body.data, { tgSaveRespuesta: true });
  assert.equal((await graphql(s.endpoints, token, name, query, save('ultima'))).status, 200);
  assert.equal(await stored(), 'ultima');
  await wait(400);
  assert.equal(await stored(), 'copiada');
  const arrivals = (await admin(`/_test/graphql-requests?operationName=${name}`))
    .map((r) => JSON.parse(r.body).variables?.input)
    .filter((input) => ['7004', '7005'].includes(input?.idPregunta))
    .map((input) => JSON.parse(input.respuesta).respuestas[0].idRespuesta);
  assert.deepEqual(arrivals, ['otra', 'nueva', 'antigua', 'copiada', 'ultima', 'copiada']);
});

test('a malformed document gets GraphQL errors', async () => {
  const r = await graphql(s.endpoints, token, 'X', 'query X { noSuchField }', {});
  assert.equal(r.status, 400);
  assert.match(r.body.errors[0].message, /noSuchField/);
  assert.equal(SUB.length, 36);
});
