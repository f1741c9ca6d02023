// The analytics client behind the telemetry service: posthog-js in the pages.
import posthog from 'posthog-js';

export interface AnalyticsClient {
  capture(event: string, properties?: Record<string, unknown>): void;
  captureException(error: Error, properties: Record<string, unknown>): void;
  identify(distinctId: string, properties: Record<string, unknown>): void;
  reset(): void;
  group(type: string, key: string): void;
  resetGroups(): void;
}

export interface PosthogOptions {
  token: string;
  apiHost: string;
}

export function createPosthogClient({ token, apiHost }: PosthogOptions): AnalyticsClient {
  // Only these four options differ from the client's defaults.
  posthog.init(token, {
    api_host: apiHost,
    person_profiles: 'always',
    capture_pageview: false,
    capture_pageleave: false
  });
  return {
    capture: (event, properties) => void posthog.capture(event, properties),
    captureException: (error, properties) => void posthog.captureException(error, properties),
    identify: (distinctId, properties) => posthog.identify(distinctId, properties),
    reset: () => posthog.reset(),
    group: (type, key) => posthog.group(type, key),
    resetGroups: () => posthog.resetGroups()
  };
}
