// The user-pool library's storage as one session sees it. Every session has
// its own view, and the library objects of a session write through that view
// only: once the session has ended its view lets nothing of the library's
// through any more, so an answer still on its way (a renewal sent before the
// sign-out) can neither store tokens nor remove those of the session opened
// after it. Reading always goes through; keys that are not the library's are
// never touched.
import type { ICognitoStorage } from 'amazon-cognito-identity-js';

type KeyValueStore = Pick<Storage, 'getItem' | 'setItem' | 'removeItem'> & Partial<Pick<Storage, 'clear'>>;

/** A localStorage-like store in memory. */
export class MemoryStore implements KeyValueStore {
  private readonly items = new Map<string, string>();
  getItem(key: string): string | null {
    return this.items.get(key) ?? null;
  }
  setItem(key: string, value: string): void {
    this.items.set(key, String(value));
  }
  removeItem(key: string): void {
    this.items.delete(key);
  }
}

/** The page's local storage, or memory where there is none (tests, storage switched off). */
export function pageStorage(): KeyValueStore {
  try {
    if (typeof localStorage !== 'undefined' && localStorage) return localStorage;
  } catch {
    // Storage switched off: the session lives in memory only.
  }
  return new MemoryStore();
}

/**
 * What a view lets through of the library's own keys. `open`: everything (the
 * session is live); `removals`: reads and removals (the session is ending and
 * its own sign-out removes its tokens); `closed`: reads only (the session has
 * ended, or the view belongs to no session).
 */
export type GateState = 'open' | 'removals' | 'closed';

export class GatedStorage implements ICognitoStorage {
  /** `prefix`: the start of every key the library writes for this app client. */
  constructor(
    private readonly inner: KeyValueStore,
    private readonly prefix: string,
    private state: GateState = 'open'
  ) {}

  get gate(): GateState {
    return this.state;
  }

  /** Narrows what goes through; a view never opens again once narrowed. */
  narrow(state: 'removals' | 'closed'): void {
    if (this.state === 'closed') return;
    this.state = state;
  }

  private passes(key: string, allowed: GateState[]): boolean {
    return !key.startsWith(this.prefix) || allowed.includes(this.state);
  }

  setItem(key: string, value: string): void {
    if (this.passes(key, ['open'])) this.inner.setItem(key, value);
  }

  getItem(key: string): string | null {
    return this.inner.getItem(key);
  }

  removeItem(key: string): void {
    if (this.passes(key, ['open', 'removals'])) this.inner.removeItem(key);
  }

  /** Only the library's own keys: the page's other stored data stays. */
  clear(): void {
    const store = this.inner as Partial<Storage>;
    if (this.state === 'closed' || typeof store.key !== 'function' || typeof store.length !== 'number') return;
    const keys: string[] = [];
    for (let i = 0; i < store.length; i++) {
      const key = store.key(i);
      if (key?.startsWith(this.prefix)) keys.push(key);
    }
    for (const key of keys) this.inner.removeItem(key);
  }
}
