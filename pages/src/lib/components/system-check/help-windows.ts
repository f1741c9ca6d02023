// Opens the operating-system help pages of the permission dialog. Inside the
// desktop shell they go to the system's browser (the window holds one page
// only); elsewhere each kind of page has one browser window of its own, which
// a new opening replaces and which can be closed from here.
import { isInsideShell, openWithSystem, shellIpc } from '$lib/services/native/shell';

interface OsRecord {
  platform?: unknown;
}

/** The platform name that the shell's operating-system facility gives ("windows", "linux", ...), if any. */
export async function shellPlatform(target: object = globalThis): Promise<string | undefined> {
  const record = (target as { __ZELVANE_OS__?: OsRecord }).__ZELVANE_OS__;
  if (record && typeof record.platform === 'string') return record.platform;
  const ipc = shellIpc(target);
  if (!ipc) return undefined;
  try {
    const value = await ipc.invoke('plugin:os|platform', {});
    return typeof value === 'string' ? value : undefined;
  } catch (error) {
    console.error('Could not read the platform name', error);
    return undefined;
  }
}

export class HelpWindows {
  private readonly opened = new Map<string, Window>();

  constructor(private readonly target: Window = window) {}

  /** Opens `url` as the help page of `kind`, closing the one that this kind opened before. */
  open(kind: string, url: string): void {
    if (isInsideShell(this.target)) {
      openWithSystem(url, this.target);
      return;
    }
    const previous = this.opened.get(kind);
    if (previous && !previous.closed) previous.close();
    const next = this.target.open(url, '_blank');
    if (next) this.opened.set(kind, next);
    else this.opened.delete(kind);
  }

  /** Closes every help window still open. */
  closeAll(): void {
    for (const w of this.opened.values()) if (!w.closed) w.close();
    this.opened.clear();
  }
}
