// The native command and event names the pages know, and the records they carry.

export const SystemCommand = {
  get_system_info: 'get_system_info',
  get_runtime_environment: 'get_runtime_environment',
  start_shortcut_interceptor: 'start_shortcut_interceptor',
  stop_shortcut_interceptor: 'stop_shortcut_interceptor',
  start_process_killer: 'start_process_killer',
  stop_process_killer: 'stop_process_killer',
  kill_blacklisted_processes: 'kill_blacklisted_processes',
  check_running_programs: 'check_running_programs',
  query_blacklisted_processes: 'query_blacklisted_processes',
  start_monitor_listener: 'start_monitor_listener',
  stop_monitor_listener: 'stop_monitor_listener',
  start_screen_recording: 'start_screen_recording',
  stop_screen_recording: 'stop_screen_recording'
} as const;

export type SystemCommandName = (typeof SystemCommand)[keyof typeof SystemCommand];

export const SystemEvent = {
  shortcut_log: 'shortcut-log',
  pk_log: 'pk-log',
  /** A forbidden program the kill pass could not end (another user's, or it survived): once per process. */
  pk_not_ended: 'pk-not-ended',
  monitor_listener_log: 'monitor-listener-log',
  screen_frame: 'screen_frame'
} as const;

/** Facts about the machine (`get_system_info`, `get_runtime_environment`). */
export type SystemInfo = Record<string, unknown>;

/** `check_running_programs`: the running programs' names, split by the forbidden list. */
export interface RunningProcessesStatus {
  runningProgramsAllowed: string[];
  runningProcessesNotAllowed: string[];
  [key: string]: unknown;
}

export interface NamedPayload {
  name: string;
  [key: string]: unknown;
}
