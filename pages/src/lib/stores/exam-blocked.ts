// The flag through which a remote block of the exam reaches the exam page.
// Memory only: a reload starts it at false.
import { writable, type Readable } from 'svelte/store';

class ExamBlockedFlag implements Readable<boolean> {
  private readonly value = writable(false);
  private blocked = false;

  get isBlocked(): boolean {
    return this.blocked;
  }

  blockExam(): void {
    this.set(true);
  }

  reset(): void {
    this.set(false);
  }

  subscribe(run: (value: boolean) => void): () => void {
    return this.value.subscribe(run);
  }

  private set(next: boolean): void {
    this.blocked = next;
    this.value.set(next);
  }
}

export const ExamBlockedStore = new ExamBlockedFlag();
