import { describe, expect, test } from 'vitest';
import { NetworkCheckService, type NetworkCheckDeps } from './network-check-service';

function service(fetchResult: () => Promise<{ status: number }>) {
  const events: Array<[string, Record<string, unknown>]> = [];
  const errors: Array<[unknown, Record<string, unknown>]> = [];
  let t = 100;
  const deps: NetworkCheckDeps = {
    url: 'http://example.test/npm/ping@0.4.4/index.min.js',
    fetch: fetchResult,
    now: () => (t += 12.5),
    log: (event, props) => events.push([event, props]),
    logError: (error, options) => errors.push([error, options])
  };
  return { svc: new NetworkCheckService(deps), events, errors };
}

describe('isInternetReachable', () => {
  test.each([200, 404, 500])('any HTTP answer (%i) counts as reachable', async (status) => {
    const { svc, events, errors } = service(async () => ({ status }));
    expect(await svc.isInternetReachable()).toBe(true);
    expect(events).toEqual([['network_reachability_check', { reachable: true, status, durationMs: 12.5 }]]);
    expect(errors).toEqual([]);
  });

  test('no answer: false, the event and an error report', async () => {
    const failure = new TypeError('Failed to fetch');
    const { svc, events, errors } = service(() => Promise.reject(failure));
    expect(await svc.isInternetReachable()).toBe(false);
    expect(events).toEqual([['network_reachability_check', { reachable: false, durationMs: 12.5 }]]);
    expect(errors).toEqual([
      [failure, { tag: 'network_reachability_check', source: 'network.isInternetReachable' }]
    ]);
  });

  test('never rejects, even when reporting fails', async () => {
    const { svc } = service(() => Promise.reject(new Error('down')));
    (svc as unknown as { deps: NetworkCheckDeps }).deps.log = () => {
      throw new Error('report failed');
    };
    await expect(svc.isInternetReachable()).resolves.toBe(false);
  });
});
