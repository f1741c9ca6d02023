// Whether the "session closed" dialog is shown (opened by a remote log-out).
import { writable, type Readable } from 'svelte/store';

class SessionClosedDialogState implements Readable<boolean> {
  private readonly value = writable(false);
  private open_ = false;

  get isOpen(): boolean {
    return this.open_;
  }

  open(): void {
    this.open_ = true;
    this.value.set(true);
  }

  close(): void {
    this.open_ = false;
    this.value.set(false);
  }

  subscribe(run: (value: boolean) => void): () => void {
    return this.value.subscribe(run);
  }
}

export const SessionClosedDialogStore = new SessionClosedDialogState();
