import { describe, expect, it } from 'vitest';
import type { AnalyticsClient } from './analytics-client';
import { normalizeError, personProperties } from './errors';
import { TelemetryService } from './telemetry-service';

type Call = { kind: string; name?: string; props?: Record<string, unknown> };

function recordingService(internalUser = false) {
  const calls: Call[] = [];
  let now = 1_000_000;
  const client: AnalyticsClient = {
    capture: (name, props) => calls.push({ kind: 'capture', name, props }),
    captureException: (error, props) => calls.push({ kind: 'exception', name: error.message, props }),
    identify: (name, props) => calls.push({ kind: 'identify', name, props }),
    reset: () => calls.push({ kind: 'reset' }),
    group: (type, key) => calls.push({ kind: 'group', name: `${type}=${key}` }),
    resetGroups: () => calls.push({ kind: 'resetGroups' })
  };
  const service = new TelemetryService({ client, now: () => now, internalUser });
  return {
    service,
    calls,
    at: (ms: number) => (now = 1_000_000 + ms),
    reports: () => calls.filter((c) => c.kind === 'exception').length
  };
}

const selfReferencing: Record<string, unknown> = { a: 1 };
selfReferencing.self = selfReferencing;
const namelessError = new Error('boom');
namelessError.name = '';

describe('normalizeError', () => {
  it.each([
    ['error object', new TypeError('bad'), { errorName: 'TypeError', errorMessage: 'bad', hasStack: true }],
    ['empty message', new Error(''), { errorName: 'Error', errorMessage: 'unknown_error', hasStack: true }],
    ['empty name', namelessError, { errorName: 'Error', errorMessage: 'boom', hasStack: true }],
    ['text', 'plain text', { errorName: 'Error', errorMessage: 'plain text', hasStack: false }],
    ['record', { code: 7 }, { errorName: 'Error', errorMessage: '{"code":7}', hasStack: false }],
    ['self-referencing record', selfReferencing, { errorName: 'Error', errorMessage: 'unknown_error', hasStack: false }],
    ['function', () => 1, { errorName: 'Error', errorMessage: 'unknown_error', hasStack: false }],
    ['no reason', undefined, { errorName: 'Error', errorMessage: undefined, hasStack: false }]
  ])('%s', (_, value, expected) => {
    const n = normalizeError(value);
    expect(n.errorName).toBe(expected.errorName);
    expect(n.errorMessage).toBe(expected.errorMessage);
    expect('errorMessage' in n).toBe(expected.errorMessage !== undefined);
    expect(n.errorStack !== undefined).toBe(expected.hasStack);
  });
});

describe('logError de-duplication', () => {
  // Each case: the (time, tag, source, message) of every report, and how many reach analytics.
  it.each([
    ['repeats every 2 s are reported once', [0, 2000, 4000, 6000, 8000].map((t) => [t, 'a', 's', 'm']), 1],
    ['a pause of 3 s reports again', [[0, 'a', 's', 'm'], [2000, 'a', 's', 'm'], [5000, 'a', 's', 'm']], 2],
    ['just under the window is skipped', [[0, 'a', 's', 'm'], [2999, 'a', 's', 'm']], 1],
    ['different tags are reported twice', [[0, 'a', 's', 'm'], [0, 'b', 's', 'm']], 2],
    ['different sources are reported twice', [[0, 'a', 's', 'm'], [0, 'a', 't', 'm']], 2],
    ['different messages are reported twice', [[0, 'a', 's', 'm'], [0, 'a', 's', 'n']], 2]
  ] as [string, [number, string, string, string][], number][])('%s', (_, occurrences, expected) => {
    const t = recordingService();
    for (const [ms, tag, source, message] of occurrences) {
      t.at(ms);
      t.service.logError(new Error(message), { tag, source });
    }
    expect(t.reports()).toBe(expected);
  });

  it('sends the exception and operation_failed with defaults, envelope and options', () => {
    const t = recordingService();
    t.service.logError('lost', { extra: 5 });
    const [exception, failed] = t.calls;
    expect(exception).toMatchObject({
      kind: 'exception',
      name: 'lost',
      props: { eventSchemaVersion: '1.0.0', errorName: 'Error', errorMessage: 'lost', extra: 5, tag: 'code_exception', source: 'runtime' }
    });
    expect(failed.name).toBe('operation_failed');
    expect(Object.keys(failed.props!)).toEqual([
      'eventSchemaVersion', 'timestampMs', 'path', 'search', 'hash', 'userAgent',
      'tag', 'source', 'errorName', 'errorMessage', 'extra'
    ]);
  });
});

describe('identifyUser', () => {
  const base = { id: 'sub-1', username: 'ana' };
  it.each([
    ['valid e-mail', { ...base, name: 'Ana', email: 'ana@x.org' }, false, { email: 'ana@x.org', name: 'Ana', is_internal_user: false }],
    ['e-mail "N/A"', { ...base, name: 'Ana', email: 'N/A' }, false, { email: 'ana', name: 'Ana' }],
    ['e-mail without a dot', { ...base, email: 'ana@x' }, false, { email: 'ana' }],
    ['e-mail with a blank', { ...base, email: 'a na@x.org' }, false, { email: 'ana' }],
    ['empty name', { ...base, name: '' }, false, { name: 'ana' }],
    ['empty name and username', { id: 'sub-1', username: '', name: '' }, false, { name: 'sub-1' }],
    ['internal bucket', base, true, { is_internal_user: true, userId: 'sub-1', username: 'ana' }]
  ])('%s', (_, user, internal, expected) => {
    const t = recordingService(internal);
    t.service.identifyUser(user);
    expect(t.calls[0]).toMatchObject({ kind: 'identify', name: 'sub-1', props: expected });
  });

  it('resets the client without a user', () => {
    const t = recordingService();
    t.service.identifyUser(null);
    expect(t.calls).toEqual([{ kind: 'reset' }]);
  });

  it('person properties keep their order', () => {
    expect(Object.keys(personProperties(base, false))).toEqual(['email', 'name', 'username', 'userId', 'is_internal_user']);
  });
});

describe('page events and groups', () => {
  it('page view and leave carry no envelope; groups reach the client', () => {
    const t = recordingService();
    t.service.logPageView();
    t.service.logPageLeave();
    t.service.groupByApplication('9');
    t.service.groupByOrganization('7');
    t.service.resetGroups();
    expect(t.calls).toEqual([
      { kind: 'capture', name: '$pageview', props: undefined },
      { kind: 'capture', name: '$pageleave', props: undefined },
      { kind: 'group', name: 'application=9' },
      { kind: 'group', name: 'organization=7' },
      { kind: 'resetGroups' }
    ]);
  });

  it('a caller key overrides the envelope', () => {
    const t = recordingService();
    t.service.log('x', { path: '/mine', n: 1 });
    expect(t.calls[0].props).toMatchObject({ path: '/mine', n: 1, eventSchemaVersion: '1.0.0' });
  });
});
