// The reachability file that the pages' network test fetches, and its switch
// that makes the network look down.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { postJson, startForTest } from '../testing/helpers.mjs';

let s;
before(async () => {
  s = await startForTest();
});
after(() => s.close());

test('the reachability file answers with CORS, and the switch drops the connection', async () => {
  const url = s.endpoints.env.PUBLIC_REACHABILITY_URL;
  assert.match(url, /^http:\/\/127\.0\.0\.1:\d+\/npm\/ping@0\.4\.4\/index\.min\.js$/);
  const ok = await fetch(url, { headers: { origin: 'zelvane://localhost' } });
  assert.equal(ok.status, 200);
  assert.equal(ok.headers.get('access-control-allow-origin'), 'zelvane://localhost');
  assert.match(ok.headers.get('content-type'), /javascript/);
  assert.ok((await ok.text()).length > 0);

  const host = s.endpoints.analytics.host;
  assert.deepEqual((await postJson(`${host}/_test/reachability`, { reachable: false })).body, { reachable: false });
  await assert.rejects(fetch(url), /fetch failed/);
  assert.deepEqual((await postJson(`${host}/_test/reachability`, { reachable: true })).body, { reachable: true });
  assert.equal((await fetch(url)).status, 200);
});
