// The build-time settings, compiled into the page code. See build-settings.js
// for their forms and the README for what each one does.
import * as env from '$env/static/public';

const all = env as Record<string, string | undefined>;

function required(key: string): string {
  return all[key] ?? '';
}

function optional(key: string): string | undefined {
  const value = all[key];
  return value === undefined || value === '' ? undefined : value;
}

export const settings = {
  appsyncEndpoint: required('PUBLIC_APPSYNC_ENDPOINT'),
  appsyncRealtimeEndpoint: required('PUBLIC_APPSYNC_REALTIME_ENDPOINT'),
  posthogToken: required('PUBLIC_POSTHOG_TOKEN'),
  cognitoUserPoolId: required('PUBLIC_COGNITO_USER_POOL_ID'),
  cognitoClientId: required('PUBLIC_COGNITO_CLIENT_ID'),
  region: required('PUBLIC_REGION'),
  identityPoolId: required('PUBLIC_IDENTITY_POOL_ID'),
  userPoolUrl: required('PUBLIC_USER_POOL_URL'),
  applicantObjectsBucket: required('PUBLIC_APPLICANT_OBJECTS_BUCKET'),

  /** Stand-in endpoints: absent in a release build, where each SDK uses its own address. */
  cognitoUserPoolEndpoint: optional('PUBLIC_COGNITO_USER_POOL_ENDPOINT'),
  cognitoIdentityEndpoint: optional('PUBLIC_COGNITO_IDENTITY_ENDPOINT'),
  s3Endpoint: optional('PUBLIC_S3_ENDPOINT'),
  /** Analytics ingestion address; the vendor's US address when absent. */
  posthogHost: optional('PUBLIC_POSTHOG_HOST') ?? 'https://us.i.posthog.com',
  /** Origin of the web-font service for the icon font; no icon font when absent. */
  iconFontOrigin: optional('PUBLIC_ICON_FONT_ORIGIN'),
  /** The small file that the system check fetches to test that the network reaches the internet. */
  reachabilityUrl: optional('PUBLIC_REACHABILITY_URL') ?? 'https://cdn.jsdelivr.net/npm/ping@0.4.4/index.min.js',
  /** How long a GraphQL, sign-in or renewal request waits for its answer; 20 s when absent. */
  requestTimeoutMs: Number(optional('PUBLIC_REQUEST_TIMEOUT_MS') ?? 20_000),
  /** Local builds only: exposes stores and page state to the in-window tests. */
  shellTestHooks: optional('PUBLIC_SHELL_TEST_HOOKS') === '1'
} as const;

/** Internal users are those of the development and QA buckets. */
export function isInternalBucket(bucket: string): boolean {
  return bucket.endsWith('-dev') || bucket.endsWith('-qa');
}
