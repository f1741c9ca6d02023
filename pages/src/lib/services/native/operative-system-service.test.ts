// The native bridge's reporting rules over a stand-in of the shell's client
// layer (invoke/listen); the real shell is exercised by the in-window tests.
import { describe, expect, test } from 'vitest';
import { firstValueFrom } from 'rxjs';
import { OperativeSystemService } from './operative-system-service';
import { isInsideShell, shellIpc, type ShellEvent, type ShellIpc } from './shell';

interface Call {
  name: string;
  args: Record<string, unknown>;
}

function setup(answers: Record<string, unknown> = {}, failListen: string[] = []) {
  const calls: Call[] = [];
  const reports: Array<[string, string, Record<string, unknown>]> = [];
  const handlers = new Map<string, (e: ShellEvent) => void>();
  let clock = 0;
  const ipc: ShellIpc = {
    invoke: async (name, args) => {
      calls.push({ name, args });
      clock += 5;
      const answer = answers[name];
      if (answer instanceof Error) throw answer.message;
      return answer ?? true;
    },
    listen: async (event, handler) => {
      if (failListen.includes(event)) throw `listen refused: ${event}`;
      handlers.set(event, handler);
      return () => handlers.delete(event);
    }
  };
  const service = new OperativeSystemService({
    ipc,
    now: () => clock,
    telemetry: {
      log: (event, props = {}) => reports.push(['log', event, props]),
      logError: (error, options = {}) => reports.push(['error', String(error), options])
    }
  });
  const emit = (event: string, payload: unknown) => handlers.get(event)?.({ event, payload });
  return { service, calls, reports, emit, handlers };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

describe('inside-the-shell test', () => {
  test.each([
    [{ __ZELVANE_SHELL__: true, __ZELVANE_IPC__: {} }, true],
    [{ __ZELVANE_SHELL__: 'true', __ZELVANE_IPC__: {} }, false],
    [{}, false]
  ])('%j', (target, inside) => {
    expect(isInsideShell(target)).toBe(inside);
    expect(shellIpc(target) !== undefined).toBe(inside);
  });

  test('outside the shell there is no service', () => {
    expect(OperativeSystemService.getInstance()).toBeUndefined();
  });
});

describe('runCommand', () => {
  test('success reports the command and its duration; arguments default to {}', async () => {
    const { service, calls, reports } = setup({ get_system_info: { osName: 'Linux' } });
    expect(await service.getSystemInfo()).toEqual({ osName: 'Linux' });
    expect(calls).toEqual([{ name: 'get_system_info', args: {} }]);
    expect(reports).toEqual([['log', 'system_command_result', { command: 'get_system_info', outcome: 'success', durationMs: 5 }]]);
  });

  test('failure is reported once with its arguments and passed on', async () => {
    const { service, reports } = setup({ start_shortcut_interceptor: new Error('hot key taken') });
    await expect(service.startShortcutsListener(['Alt+Tab'])).rejects.toBe('hot key taken');
    expect(reports).toEqual([
      [
        'error',
        'hot key taken',
        {
          tag: 'system_command_result',
          source: 'operative-system.invoke',
          command: 'start_shortcut_interceptor',
          args: { shortcutsBlocked: ['Alt+Tab'] },
          outcome: 'failed',
          durationMs: 5
        }
      ]
    ]);
  });

  test('a failed command without arguments reports no args', async () => {
    const { service, reports } = setup({ stop_process_killer: new Error('x') });
    await expect(service.stopProcessKiller()).rejects.toBe('x');
    expect('args' in reports[0][2]).toBe(false);
  });
});

describe('getPrograms', () => {
  // The native command answers plain program names.
  test.each([
    [['code', 'bash', 'code'], ['obs'], ['code', 'bash', 'obs'], ['software_not_allowed_detected', 'software_allowed_detected']],
    [[], [], [], []],
    [[], ['obs', 'obs'], ['obs'], ['software_not_allowed_detected']]
  ])('allowed %j, forbidden %j', async (allowed, forbidden, distinct, events) => {
    const status = { runningProgramsAllowed: allowed, runningProcessesNotAllowed: forbidden };
    const { service, calls, reports } = setup({ check_running_programs: status });
    expect(await service.getPrograms(['obs'])).toEqual(status);
    expect(calls[0]).toEqual({ name: 'check_running_programs', args: { blacklist: ['obs'] } });
    const detections = reports.filter(([, e]) => e !== 'system_command_result');
    expect(detections.map(([, e]) => e)).toEqual(events);
    for (const [, , props] of detections) {
      expect(props.distinctPrograms).toEqual(distinct);
      expect(props.distinctProgramsCount).toBe(distinct.length);
    }
  });
});

describe('event streams', () => {
  test('each native event is republished and reported', async () => {
    const { service, reports, emit } = setup();
    await settle();
    const got: unknown[] = [];
    service.onProcessFound.subscribe((n) => got.push(['process', n]));
    service.onShortcutFound.subscribe((n) => got.push(['shortcut', n]));
    service.onMultipleMonitorConnected.subscribe((b) => got.push(['monitors', b]));
    service.onDesktopFrameArrive.subscribe((b) => got.push(['frame', b.type, b.size]));
    emit('pk-log', { name: 'obs', pid: 7 });
    emit('pk-not-ended', { name: 'anydesk', id: '9' });
    emit('shortcut-log', { name: 'Alt+Tab' });
    emit('monitor-listener-log', false);
    emit('monitor-listener-log', true);
    emit('screen_frame', [137, 80, 78, 71]);
    emit('screen_frame', 'not bytes');
    expect(got).toEqual([
      ['process', 'obs'],
      ['process', 'anydesk'],
      ['shortcut', 'Alt+Tab'],
      ['monitors', false],
      ['monitors', true],
      ['frame', 'image/png', 4]
    ]);
    expect(reports.map(([kind, e, props]) => (kind === 'log' ? [e, props] : [props.source, props.outcome]))).toEqual([
      ['software_not_allowed_killed', { software: 'obs' }],
      ['software_not_allowed_not_ended', { software: 'anydesk' }],
      ['shortcut_pressed', { shortcut: 'Alt+Tab' }],
      ['multiple_monitor_connected', {}],
      ['operative-system.screen_frame', 'failed']
    ]);
  });

  test('a refused listen is reported; the other streams work', async () => {
    const { service, reports, emit } = setup({}, ['pk-log']);
    await settle();
    expect(service.unlistenFns).toHaveLength(4);
    expect(reports).toEqual([
      ['error', 'listen refused: pk-log', { tag: 'system_command_result', source: 'operative-system.listen', eventName: 'pk-log', outcome: 'failed' }]
    ]);
    const next = firstValueFrom(service.onMultipleMonitorConnected);
    emit('monitor-listener-log', true);
    expect(await next).toBe(true);
  });
});
