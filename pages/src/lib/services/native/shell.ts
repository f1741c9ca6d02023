// The page side of the desktop shell: the inside-the-shell test and the client
// layer's invoke/listen, which the shell injects before the page's own scripts.

/** An event as the client layer hands it to a listener. */
export interface ShellEvent<T = unknown> {
  event: string;
  payload: T;
}

export interface ShellIpc {
  invoke(name: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (event: ShellEvent) => void): Promise<() => void>;
}

interface ShellGlobals {
  __ZELVANE_SHELL__?: unknown;
  __ZELVANE_IPC__?: ShellIpc;
}

/** True when the page runs inside the desktop shell. */
export function isInsideShell(target: object = globalThis): boolean {
  return (target as ShellGlobals).__ZELVANE_SHELL__ === true;
}

/** The shell's client layer, or undefined outside the shell. */
export function shellIpc(target: object = globalThis): ShellIpc | undefined {
  return isInsideShell(target) ? (target as ShellGlobals).__ZELVANE_IPC__ : undefined;
}

/**
 * Asks the shell's opener to open `url` with the system's program for it (the
 * browser, mail or telephone program). Answers false outside the shell, where
 * nothing was asked.
 */
export function openWithSystem(url: string, target: object = globalThis): boolean {
  const ipc = shellIpc(target);
  if (!ipc) return false;
  ipc.invoke('plugin:opener|open_url', { url }).catch((error: unknown) => console.error(`Could not open ${url}`, error));
  return true;
}

/**
 * Switches the current window in or out of full screen and resolves when the
 * switch is done. The shell applies it to the window that asks.
 */
export async function setCurrentWindowFullscreen(value: boolean, target: object = globalThis): Promise<void> {
  const ipc = shellIpc(target);
  if (!ipc) throw new Error('full screen needs the desktop shell');
  await ipc.invoke('plugin:window|set_fullscreen', { value });
}
