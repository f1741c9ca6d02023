// The end of a session the user pool will not renew, in the real window with
// the local stand-ins: the refresh token outlives its lifetime while the
// applicant is signed in; the next renewal is refused and the window shows the
// sign-in page with the notice that the session has ended, keeps what the pages
// stored for later, and a new sign-in opens the signed-in area again.
//   bash standins/with-standins.sh node tests/e2e/run.mjs --build <dir> --filter 79-session-end
import { existsSync } from 'node:fs';
import { resolve } from 'node:path';
import { assert, assertEqual, runOptions, skipUnless, waitFor } from '../lib.mjs';
import { admin, chooseDevices, endpoints, setTokenLifetime, signIn } from '../exam-helpers.mjs';

export const group = 'own';
const FILE = '79-session-end.mjs';

const { build } = runOptions();
const ready = Boolean(endpoints) && Boolean(build) && existsSync(resolve(build, 'bin'));
const why = !endpoints ? 'needs the stand-ins (run inside standins/with-standins.sh)' : 'needs --build';

const setRefreshLifetime = (seconds) => admin('/_test/refresh-lifetime', 'POST', { seconds });
const ENDED = 'Tu sesión ha terminado, favor de volver a iniciar sesión';
const KEPT_KEY = 'zelvane.pendingAnswers.e2e';

export const tests = [
  ...skipUnless(ready, FILE, {
    name: 'a refused renewal leads to the sign-in page with its notice; stored answers stay; signing in again works',
    timeoutMs: 120000,
    async run(ctx) {
      // Renewed after about half a minute; the refresh token lives 10 s.
      await setTokenLifetime(60);
      await setRefreshLifetime(10);
      try {
        const app = await ctx.launch();
        const page = await app.connect();
        await signIn(page);
        await chooseDevices(page);
        await page.evaluate((key) => localStorage.setItem(key, '{"kept":true}'), KEPT_KEY);
        await waitFor('the signed-in area', () => page.evaluate(() => location.pathname.startsWith('/user')), { timeout: 20000 });

        const seen = await waitFor('the sign-in page with the notice', () => page.evaluate((text) =>
          location.pathname === '/guest/login' && document.body.innerText.includes(text) ? location.search : null, ENDED),
        { timeout: 80000 });
        assertEqual(seen, '?code=5b054e2c15591b16', 'sign-in address');
        const keys = await page.evaluate(() => Object.keys(localStorage));
        assert(!keys.some((k) => k.startsWith('CognitoIdentityServiceProvider.')), `session keys left: ${keys}`);
        assertEqual(await page.evaluate((key) => localStorage.getItem(key), KEPT_KEY), '{"kept":true}', 'kept key');

        await setTokenLifetime(3600);
        await setRefreshLifetime(30 * 24 * 3600);
        await signIn(page);
        await waitFor('the signed-in area again', () => page.evaluate(() => location.pathname.startsWith('/user')), { timeout: 20000 });
      } finally {
        await setTokenLifetime(3600);
        await setRefreshLifetime(30 * 24 * 3600);
      }
    },
  }, why),
];
