// The single page-side service over the shell's native commands and events.
// Every command call is reported with its duration ("system_command_result");
// the four native events are republished as streams without replay.
import { Observable, Subject, catchError, of } from 'rxjs';
import { TelemetryEvent, TelemetryService } from '$lib/services/telemetry';
import {
  SystemCommand,
  SystemEvent,
  type NamedPayload,
  type RunningProcessesStatus,
  type SystemCommandName,
  type SystemInfo
} from './commands';
import { shellIpc, type ShellEvent, type ShellIpc } from './shell';

/** What the service reports through: the telemetry service's two calls. */
export type Telemetry = Pick<TelemetryService, 'log' | 'logError'>;

export interface OperativeSystemDeps {
  ipc: ShellIpc;
  telemetry: Telemetry;
  /** Monotonic milliseconds. */
  now: () => number;
}

const FAILED = 'failed';

export class OperativeSystemService {
  private static instance: OperativeSystemService | undefined;

  private readonly processFound = new Subject<string>();
  private readonly shortcutFound = new Subject<string>();
  private readonly multipleMonitor = new Subject<boolean>();
  private readonly desktopFrame = new Subject<Blob>();

  /** Stop functions of the event listeners that were registered. */
  readonly unlistenFns: Array<() => void> = [];

  readonly onProcessFound: Observable<string> = this.processFound.asObservable();
  readonly onMultipleMonitorConnected: Observable<boolean> = this.multipleMonitor.asObservable();
  readonly onDesktopFrameArrive: Observable<Blob> = this.desktopFrame.asObservable();
  /** Names of blocked key combinations pressed; an error in the stream delivers false and ends it. */
  readonly onShortcutFound: Observable<string | false>;

  constructor(private readonly deps: OperativeSystemDeps) {
    this.onShortcutFound = this.shortcutFound.pipe(
      catchError((error: unknown) => {
        this.deps.telemetry.logError(error, {
          tag: TelemetryEvent.SYSTEM_COMMAND_RESULT,
          source: 'operative-system.onShortcutFound',
          outcome: FAILED
        });
        return of(false as const);
      })
    );

    this.listenWithTracking(SystemEvent.shortcut_log, (event) => {
      const name = (event.payload as NamedPayload).name;
      this.shortcutFound.next(name);
      this.deps.telemetry.log(TelemetryEvent.SHORTCUT_PRESSED, { shortcut: name });
    });
    this.listenWithTracking(SystemEvent.pk_log, (event) => {
      const name = (event.payload as NamedPayload).name;
      this.processFound.next(name);
      this.deps.telemetry.log(TelemetryEvent.SOFTWARE_NOT_ALLOWED_KILLED, { software: name });
    });
    // Found but still running: the exam records it as found all the same, and
    // analytics tells it apart from an end.
    this.listenWithTracking(SystemEvent.pk_not_ended, (event) => {
      const name = (event.payload as NamedPayload).name;
      this.processFound.next(name);
      this.deps.telemetry.log(TelemetryEvent.SOFTWARE_NOT_ALLOWED_NOT_ENDED, { software: name });
    });
    this.listenWithTracking(SystemEvent.monitor_listener_log, (event) => {
      const multiple = event.payload === true;
      this.multipleMonitor.next(multiple);
      if (multiple) this.deps.telemetry.log(TelemetryEvent.MULTIPLE_MONITOR_CONNECTED, {});
    });
    this.listenWithTracking(SystemEvent.screen_frame, (event) => {
      let frame: Blob;
      try {
        frame = pngFromBytes(event.payload);
      } catch (error) {
        this.deps.telemetry.logError(error, {
          tag: TelemetryEvent.SYSTEM_COMMAND_RESULT,
          source: 'operative-system.screen_frame',
          outcome: FAILED
        });
        return;
      }
      this.desktopFrame.next(frame);
    });
  }

  /** The single instance inside the desktop shell; undefined outside it. */
  static getInstance(): OperativeSystemService | undefined {
    if (OperativeSystemService.instance) return OperativeSystemService.instance;
    const ipc = shellIpc();
    if (!ipc) return undefined;
    OperativeSystemService.instance = new OperativeSystemService({
      ipc,
      telemetry: TelemetryService.getInstance(),
      now: () => performance.now()
    });
    return OperativeSystemService.instance;
  }

  private listenWithTracking(eventName: string, handler: (event: ShellEvent) => void): void {
    this.deps.ipc.listen(eventName, handler).then(
      (unlisten) => {
        this.unlistenFns.push(unlisten);
      },
      (error: unknown) => {
        this.deps.telemetry.logError(error, {
          tag: TelemetryEvent.SYSTEM_COMMAND_RESULT,
          source: 'operative-system.listen',
          eventName,
          outcome: FAILED
        });
      }
    );
  }

  /** Calls a native command and reports the call with its duration. */
  async runCommand<T = unknown>(name: SystemCommandName | string, args?: Record<string, unknown>): Promise<T> {
    const start = this.deps.now();
    try {
      const result = (await this.deps.ipc.invoke(name, args ?? {})) as T;
      this.deps.telemetry.log(TelemetryEvent.SYSTEM_COMMAND_RESULT, {
        command: name,
        outcome: 'success',
        durationMs: this.deps.now() - start
      });
      return result;
    } catch (error) {
      this.deps.telemetry.logError(error, {
        tag: TelemetryEvent.SYSTEM_COMMAND_RESULT,
        source: 'operative-system.invoke',
        command: name,
        ...(args !== undefined ? { args } : {}),
        outcome: FAILED,
        durationMs: this.deps.now() - start
      });
      throw error;
    }
  }

  getSystemInfo(): Promise<SystemInfo> {
    return this.runCommand<SystemInfo>(SystemCommand.get_system_info);
  }

  getRuntimeEnvironment(): Promise<SystemInfo> {
    return this.runCommand<SystemInfo>(SystemCommand.get_runtime_environment);
  }

  /** The running programs, split into allowed and forbidden; reports what was found. */
  async getPrograms(blacklist: string[]): Promise<RunningProcessesStatus> {
    const status = await this.runCommand<RunningProcessesStatus>(SystemCommand.check_running_programs, { blacklist });
    const allowed = status.runningProgramsAllowed ?? [];
    const forbidden = status.runningProcessesNotAllowed ?? [];
    const distinctPrograms = distinct([...allowed, ...forbidden]);
    const distinctProgramsCount = distinctPrograms.length;
    if (forbidden.length > 0) {
      this.deps.telemetry.log(TelemetryEvent.SOFTWARE_NOT_ALLOWED_DETECTED, {
        software: status.runningProcessesNotAllowed,
        distinctPrograms,
        distinctProgramsCount
      });
    }
    if (allowed.length > 0) {
      this.deps.telemetry.log(TelemetryEvent.SOFTWARE_ALLOWED_DETECTED, {
        software: status.runningProgramsAllowed,
        distinctPrograms,
        distinctProgramsCount
      });
    }
    return status;
  }

  startProcessKiller(blacklist: string[]): Promise<boolean> {
    return this.runCommand<boolean>(SystemCommand.start_process_killer, { blacklist });
  }

  stopProcessKiller(): Promise<boolean> {
    return this.runCommand<boolean>(SystemCommand.stop_process_killer);
  }

  startShortcutsListener(shortcutsBlocked: string[]): Promise<boolean> {
    return this.runCommand<boolean>(SystemCommand.start_shortcut_interceptor, { shortcutsBlocked });
  }

  stopShortcutsListener(): Promise<boolean> {
    return this.runCommand<boolean>(SystemCommand.stop_shortcut_interceptor);
  }

  startMonitorListener(): Promise<boolean> {
    return this.runCommand<boolean>(SystemCommand.start_monitor_listener);
  }

  stopMonitorListener(): Promise<boolean> {
    return this.runCommand<boolean>(SystemCommand.stop_monitor_listener);
  }

  startDesktopRecord(): Promise<boolean> {
    return this.runCommand<boolean>(SystemCommand.start_screen_recording);
  }

  stopDesktopRecord(): Promise<boolean> {
    return this.runCommand<boolean>(SystemCommand.stop_screen_recording);
  }

  /** Ends the listed programs and answers the names of those still running. */
  async killBlacklist(blacklist: string[]): Promise<string[]> {
    await this.runCommand(SystemCommand.kill_blacklisted_processes, { blacklist });
    return this.runCommand<string[]>(SystemCommand.query_blacklisted_processes, { blacklist });
  }
}

function distinct(names: string[]): string[] {
  const seen = new Set<string>();
  const out: string[] = [];
  for (const name of names) {
    if (seen.has(name)) continue;
    seen.add(name);
    out.push(name);
  }
  return out;
}

/** A PNG picture from the bytes of a "screen_frame" payload (a JSON array of 0-255). */
export function pngFromBytes(payload: unknown): Blob {
  if (!Array.isArray(payload)) throw new TypeError('screen_frame payload is not an array of bytes');
  return new Blob([new Uint8Array(payload as number[])], { type: 'image/png' });
}
