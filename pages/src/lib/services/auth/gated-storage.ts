// The user-pool library's storage, with a gate on its own keys. A sign-out
// closes the gate until the next sign-in, so that an answer still on its way
// (a renewal sent before the sign-out) cannot store tokens after it. Reading
// and removing always go through; keys that are not the library's are never
// touched.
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

export class GatedStorage implements ICognitoStorage {
  private open = true;

  /** `prefix`: the start of every key the library writes for this app client. */
  constructor(
    private readonly inner: KeyValueStore,
    private readonly prefix: string
  ) {}

  /** Writes of the library's keys are dropped from now until `openGate`. */
  closeGate(): void {
    this.open = false;
  }

  openGate(): void {
    this.open = true;
  }

  setItem(key: string, value: string): void {
    if (!this.open && key.startsWith(this.prefix)) return;
    this.inner.setItem(key, value);
  }

  getItem(key: string): string | null {
    return this.inner.getItem(key);
  }

  removeItem(key: string): void {
    this.inner.removeItem(key);
  }

  /** Only the library's own keys: the page's other stored data stays. */
  clear(): void {
    const store = this.inner as Partial<Storage>;
    if (typeof store.key !== 'function' || typeof store.length !== 'number') return;
    const keys: string[] = [];
    for (let i = 0; i < store.length; i++) {
      const key = store.key(i);
      if (key?.startsWith(this.prefix)) keys.push(key);
    }
    for (const key of keys) this.inner.removeItem(key);
  }
}
