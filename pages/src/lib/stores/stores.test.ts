import { get } from 'svelte/store';
import { describe, expect, test } from 'vitest';
import { ExamBlockedStore } from './exam-blocked';
import { SessionConfigStore } from './session-config-store';

class MemoryStorage {
  items = new Map<string, string>();
  getItem(key: string) {
    return this.items.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    this.items.set(key, value);
  }
  removeItem(key: string) {
    this.items.delete(key);
  }
}

const KEY = 'supervisor_exam_config';

describe('SessionConfigStore', () => {
  test.each([
    ['missing key', undefined, null],
    ['stored JSON', '{"id":"1","idExamen":"301"}', { id: '1', idExamen: '301' }],
    ['text that does not parse', '{oops', null]
  ])('start value: %s', (_, stored, expected) => {
    const storage = new MemoryStorage();
    if (stored !== undefined) storage.setItem(KEY, stored);
    expect(new SessionConfigStore(KEY, () => storage as unknown as Storage).config).toEqual(expected);
  });

  test('unavailable storage gives null and assignments stay in memory', () => {
    const broken = () => {
      throw new Error('denied');
    };
    const store = new SessionConfigStore<{ id: string }>(KEY, broken);
    expect(store.config).toBeNull();
    store.config = { id: '7' };
    expect(store.config).toEqual({ id: '7' });
  });

  test('assigning writes JSON, null removes the key, readers follow', () => {
    const storage = new MemoryStorage();
    const store = new SessionConfigStore<{ id: string }>(KEY, () => storage as unknown as Storage);
    const seen: unknown[] = [];
    const stop = store.subscribe((v) => seen.push(v));
    store.config = { id: '1' };
    expect(storage.getItem(KEY)).toBe('{"id":"1"}');
    // A reload reads it back.
    expect(new SessionConfigStore(KEY, () => storage as unknown as Storage).config).toEqual({ id: '1' });
    store.config = null;
    expect(storage.getItem(KEY)).toBeNull();
    expect(new SessionConfigStore(KEY, () => storage as unknown as Storage).config).toBeNull();
    stop();
    expect(seen).toEqual([null, { id: '1' }, null]);
  });
});

test('ExamBlockedStore: blockExam sets, reset clears', () => {
  expect(ExamBlockedStore.isBlocked).toBe(false);
  ExamBlockedStore.blockExam();
  expect([ExamBlockedStore.isBlocked, get(ExamBlockedStore)]).toEqual([true, true]);
  ExamBlockedStore.reset();
  expect([ExamBlockedStore.isBlocked, get(ExamBlockedStore)]).toEqual([false, false]);
});
