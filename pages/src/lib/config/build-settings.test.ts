// The build-time settings check: a release build takes only deployed services' addresses
// (HTTPS/WSS, no local hosts) and the analytics vendor's project token; the stand-in build
// keeps its local addresses.
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { loadEnv } from 'vite';
import { describe, expect, it } from 'vitest';
import { checkSettings } from '../../../build-settings.js';

const PAGES = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');

const RELEASE: Record<string, string> = {
  PUBLIC_APPSYNC_ENDPOINT: 'https://abcdefghijklmnopqrstuvwxyz.appsync-api.us-east-1.amazonaws.com/graphql',
  PUBLIC_APPSYNC_REALTIME_ENDPOINT: 'wss://abcdefghijklmnopqrstuvwxyz.appsync-realtime-api.us-east-1.amazonaws.com/graphql',
  PUBLIC_POSTHOG_TOKEN: `phc_${'A1b2C3d4E5'.repeat(4)}xyz`,
  PUBLIC_COGNITO_USER_POOL_ID: 'us-east-1_AbCdEfGh1',
  PUBLIC_COGNITO_CLIENT_ID: 'abcdefghijklmnopqrstuvwxy1',
  PUBLIC_REGION: 'us-east-1',
  PUBLIC_IDENTITY_POOL_ID: 'us-east-1:0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0',
  PUBLIC_USER_POOL_URL: 'cognito-idp.us-east-1.amazonaws.com/us-east-1_AbCdEfGh1',
  PUBLIC_APPLICANT_OBJECTS_BUCKET: 'zelvane-applicant-objects'
};

const STANDINS = loadEnv('standins', PAGES, 'PUBLIC_');

describe('checkSettings', () => {
  it('accepts deployed values for a release and the committed stand-in values for the stand-in build', () => {
    expect(checkSettings(RELEASE, 'production')).toEqual([]);
    expect(checkSettings({ ...RELEASE, PUBLIC_POSTHOG_HOST: 'https://us.i.posthog.com', PUBLIC_REACHABILITY_URL: 'https://cdn.example.org/ping.js' }, 'production')).toEqual([]);
    expect(checkSettings(STANDINS, 'standins')).toEqual([]);
  });

  const refusedInRelease: [string, Record<string, string>, RegExp][] = [
    ['an http:// API address', { PUBLIC_APPSYNC_ENDPOINT: 'http://abc.appsync-api.us-east-1.amazonaws.com/graphql' }, /PUBLIC_APPSYNC_ENDPOINT .*https:/],
    ['a ws:// realtime address', { PUBLIC_APPSYNC_REALTIME_ENDPOINT: 'ws://abc.appsync-realtime-api.us-east-1.amazonaws.com/graphql' }, /PUBLIC_APPSYNC_REALTIME_ENDPOINT .*wss:/],
    ['an API address on this machine', { PUBLIC_APPSYNC_ENDPOINT: 'https://127.0.0.1:9323/graphql' }, /PUBLIC_APPSYNC_ENDPOINT .*local/],
    ['a realtime address on localhost', { PUBLIC_APPSYNC_REALTIME_ENDPOINT: 'wss://localhost/graphql' }, /PUBLIC_APPSYNC_REALTIME_ENDPOINT .*local/],
    ['a loopback user-pool address', { PUBLIC_USER_POOL_URL: '127.0.0.1:9321/us-east-1_AbCdEfGh1' }, /PUBLIC_USER_POOL_URL .*local/],
    ['a user pool on localhost', { PUBLIC_USER_POOL_URL: 'localhost/us-east-1_AbCdEfGh1' }, /PUBLIC_USER_POOL_URL .*local/],
    ['a loopback address written short', { PUBLIC_USER_POOL_URL: '127.1:9321/us-east-1_AbCdEfGh1' }, /PUBLIC_USER_POOL_URL .*local/],
    ['a loopback analytics address', { PUBLIC_POSTHOG_HOST: 'https://127.0.0.1:9325' }, /PUBLIC_POSTHOG_HOST .*local/],
    ['an analytics address over http', { PUBLIC_POSTHOG_HOST: 'http://us.i.posthog.com' }, /PUBLIC_POSTHOG_HOST .*https:/],
    ['an analytics address under localhost', { PUBLIC_POSTHOG_HOST: 'https://capture.localhost' }, /PUBLIC_POSTHOG_HOST .*local/],
    ['a network test file on this machine', { PUBLIC_REACHABILITY_URL: 'https://[::1]:9325/npm/ping@0.4.4/index.min.js' }, /PUBLIC_REACHABILITY_URL .*local/],
    ['another analytics token prefix', { PUBLIC_POSTHOG_TOKEN: `abc_${'A1b2C3d4E5'.repeat(4)}xyz` }, /PUBLIC_POSTHOG_TOKEN has the wrong form/],
    ['a stand-in storage address', { PUBLIC_S3_ENDPOINT: 'http://127.0.0.1:9320' }, /PUBLIC_S3_ENDPOINT names a local stand-in/],
    ['the test hooks', { PUBLIC_SHELL_TEST_HOOKS: '1' }, /PUBLIC_SHELL_TEST_HOOKS names a local stand-in/]
  ];
  it.each(refusedInRelease)('a release build refuses %s', (_name, change, problem) => {
    const problems = checkSettings({ ...RELEASE, ...change }, 'production');
    expect(problems).toHaveLength(1);
    expect(problems[0]).toMatch(problem);
  });

  it('every mode but the stand-in one is held to the release rules', () => {
    for (const mode of ['production', 'development', 'staging']) {
      const problems = checkSettings(STANDINS, mode);
      for (const key of ['PUBLIC_APPSYNC_ENDPOINT', 'PUBLIC_APPSYNC_REALTIME_ENDPOINT', 'PUBLIC_USER_POOL_URL', 'PUBLIC_POSTHOG_HOST', 'PUBLIC_S3_ENDPOINT']) {
        expect(problems.some((p) => p.startsWith(`${key} `)), `${mode}: ${key}`).toBe(true);
      }
    }
  });

  it('the stand-in build still refuses settings of the wrong form', () => {
    expect(checkSettings({ ...STANDINS, PUBLIC_POSTHOG_TOKEN: 'x' }, 'standins')).toEqual(['PUBLIC_POSTHOG_TOKEN has the wrong form: "x"']);
    expect(checkSettings({ ...STANDINS, PUBLIC_APPSYNC_ENDPOINT: 'ftp://127.0.0.1/graphql' }, 'standins')).toHaveLength(1);
  });
});
