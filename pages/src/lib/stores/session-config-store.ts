// A configuration value handed between pages through the window's session
// storage, so that a reload of the page keeps it. Observable (Svelte store
// contract); storage failures are ignored and the value in memory stays.
import { writable, type Readable, type Writable } from 'svelte/store';

function sessionStorageOrUndefined(): Storage | undefined {
  try {
    return typeof sessionStorage === 'undefined' ? undefined : sessionStorage;
  } catch {
    return undefined;
  }
}

export class SessionConfigStore<T> implements Readable<T | null> {
  private readonly value: Writable<T | null>;
  private current: T | null;

  constructor(
    readonly key: string,
    private readonly storage: () => Storage | undefined = sessionStorageOrUndefined
  ) {
    this.current = this.read();
    this.value = writable(this.current);
  }

  get config(): T | null {
    return this.current;
  }

  set config(next: T | null | undefined) {
    this.current = next ?? null;
    this.value.set(this.current);
    try {
      const storage = this.storage();
      if (next === null || next === undefined) storage?.removeItem(this.key);
      else storage?.setItem(this.key, JSON.stringify(next));
    } catch {
      // Unwritable storage: the value lives in memory only.
    }
  }

  subscribe(run: (value: T | null) => void): () => void {
    return this.value.subscribe(run);
  }

  private read(): T | null {
    try {
      const text = this.storage()?.getItem(this.key);
      if (text === null || text === undefined) return null;
      return JSON.parse(text) as T;
    } catch {
      return null;
    }
  }
}
