// Build-time settings of the pages.
//
// Every setting is a PUBLIC_ variable that SvelteKit compiles into the page code
// ($env/static/public). Values come from the environment first, then from the
// env file of the build mode: `.env.standins` (committed) for local runs
// against the cloud stand-ins on 127.0.0.1, `.env.production` (deployment
// values, not committed) for a release build (every mode other than `standins`
// is held to the release rules).
import { loadEnv } from 'vite';

/** The nine settings every build must have, with the form each must take. */
export const REQUIRED_SETTINGS = {
  PUBLIC_APPSYNC_ENDPOINT: /^(https|http):\/\/.+\/graphql$/,
  PUBLIC_APPSYNC_REALTIME_ENDPOINT: /^(wss|ws):\/\/.+\/graphql$/,
  PUBLIC_POSTHOG_TOKEN: /^phc_[A-Za-z0-9]{43}$/,
  PUBLIC_COGNITO_USER_POOL_ID: /^[a-z]{2}-[a-z]+-\d_[A-Za-z0-9]{9}$/,
  PUBLIC_COGNITO_CLIENT_ID: /^[a-z0-9]{26}$/,
  PUBLIC_REGION: /^[a-z]{2}-[a-z]+-\d$/,
  PUBLIC_IDENTITY_POOL_ID: /^[a-z]{2}-[a-z]+-\d:[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/,
  PUBLIC_USER_POOL_URL: /^[^/:]+(:\d+)?\/[a-z]{2}-[a-z]+-\d_[A-Za-z0-9]{9}$/,
  PUBLIC_APPLICANT_OBJECTS_BUCKET: /^[a-z0-9][a-z0-9.-]{1,61}[a-z0-9]$/
};

/** Optional settings: empty or absent in a release build. */
export const OPTIONAL_SETTINGS = {
  PUBLIC_COGNITO_USER_POOL_ENDPOINT: /^https?:\/\/[^/]+(\/.*)?$/,
  PUBLIC_COGNITO_IDENTITY_ENDPOINT: /^https?:\/\/[^/]+(\/.*)?$/,
  PUBLIC_S3_ENDPOINT: /^https?:\/\/[^/]+(\/.*)?$/,
  PUBLIC_POSTHOG_HOST: /^https?:\/\/[^/]+(\/.*)?$/,
  PUBLIC_ICON_FONT_ORIGIN: /^https?:\/\/[^/]+$/,
  PUBLIC_REACHABILITY_URL: /^https?:\/\/[^/]+\/.+$/,
  PUBLIC_SHELL_TEST_HOOKS: /^(0|1)$/,
  PUBLIC_REQUEST_TIMEOUT_MS: /^[1-9]\d{2,6}$/
};

/** Settings that name a stand-in and so must not reach a release build. */
export const STAND_IN_SETTINGS = [
  'PUBLIC_COGNITO_USER_POOL_ENDPOINT',
  'PUBLIC_COGNITO_IDENTITY_ENDPOINT',
  'PUBLIC_S3_ENDPOINT',
  'PUBLIC_SHELL_TEST_HOOKS'
];

/** The build mode that points the pages at the local stand-ins; every other mode is a release. */
export const STAND_IN_MODE = 'standins';

/** Addresses a release build reaches, with the only scheme each may use there. */
export const RELEASE_SCHEMES = {
  PUBLIC_APPSYNC_ENDPOINT: 'https:',
  PUBLIC_APPSYNC_REALTIME_ENDPOINT: 'wss:',
  PUBLIC_POSTHOG_HOST: 'https:',
  PUBLIC_REACHABILITY_URL: 'https:',
  PUBLIC_ICON_FONT_ORIGIN: 'https:'
};

/**
 * True for a host name of this machine: localhost (and names under it), 127.0.0.0/8, ::1 and
 * the unspecified addresses. Written forms such as "127.1" are normalised by the URL parser first.
 * @param {string} hostname
 */
export function isLocalHost(hostname) {
  const host = hostname.toLowerCase().replace(/^\[|\]$/g, '').replace(/\.$/, '');
  return (
    host === 'localhost' ||
    host.endsWith('.localhost') ||
    /^127\.\d+\.\d+\.\d+$/.test(host) ||
    host === '0.0.0.0' ||
    host === '::1' ||
    host === '::' ||
    /^::ffff:(127\.|7f)/.test(host)
  );
}

/**
 * The host a setting names: an address's host, or the provider host of the user-pool provider
 * name (which has no scheme). Undefined when it cannot be parsed.
 * @param {string} key
 * @param {string} value
 */
function hostOf(key, value) {
  try {
    return new URL(key === 'PUBLIC_USER_POOL_URL' ? `https://${value}` : value).hostname;
  } catch {
    return undefined;
  }
}

/**
 * Checks the settings of a build mode and returns the list of problems (empty when all is
 * well). Only the stand-in mode may name stand-ins, plain http/ws addresses and this machine;
 * every other mode is a release build.
 * @param {Record<string, string | undefined>} env
 * @param {string} mode
 * @returns {string[]}
 */
export function checkSettings(env, mode) {
  const release = mode !== STAND_IN_MODE;
  const problems = [];
  /** @type {string[]} */
  const wellFormed = [];
  for (const [key, form] of Object.entries(REQUIRED_SETTINGS)) {
    const value = env[key];
    if (value === undefined || value === '') problems.push(`${key} is not set`);
    else if (!form.test(value)) problems.push(`${key} has the wrong form: "${value}"`);
    else wellFormed.push(key);
  }
  for (const [key, form] of Object.entries(OPTIONAL_SETTINGS)) {
    const value = env[key];
    if (value === undefined || value === '') continue;
    if (!form.test(value)) problems.push(`${key} has the wrong form: "${value}"`);
    else if (release && STAND_IN_SETTINGS.includes(key))
      problems.push(`${key} names a local stand-in and must be empty in a release build`);
    else wellFormed.push(key);
  }
  if (!release) return problems;
  for (const key of wellFormed) {
    const value = /** @type {string} */ (env[key]);
    const scheme = /** @type {Record<string, string>} */ (RELEASE_SCHEMES)[key];
    if (scheme && !value.startsWith(`${scheme}//`)) {
      problems.push(`${key} must be a ${scheme}// address in a release build: "${value}"`);
      continue;
    }
    if (!scheme && key !== 'PUBLIC_USER_POOL_URL') continue;
    const host = hostOf(key, value);
    if (host === undefined) problems.push(`${key} has the wrong form: "${value}"`);
    else if (isLocalHost(host))
      problems.push(`${key} names a local address (${host}), a stand-in, which a release build cannot use`);
  }
  return problems;
}

/**
 * Loads the PUBLIC_ settings of a mode the way SvelteKit does and checks them.
 * @param {string} mode
 * @param {string} dir
 */
export function loadCheckedSettings(mode, dir) {
  const env = loadEnv(mode, dir, 'PUBLIC_');
  const problems = checkSettings(env, mode);
  if (problems.length > 0) {
    throw new Error(
      `build settings (mode "${mode}") are incomplete or not allowed:\n  ${problems.join('\n  ')}\n` +
        'See the "Pages: build-time settings" section of the README.'
    );
  }
  return env;
}
