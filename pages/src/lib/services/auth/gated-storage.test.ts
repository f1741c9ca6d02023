import { describe, expect, test } from 'vitest';
import { GatedStorage, MemoryStore, type GateState } from './gated-storage';

const PREFIX = 'CognitoIdentityServiceProvider.client.';
const LIBRARY = `${PREFIX}LastAuthUser`;
const OTHER = 'zelvane.kept';

describe("a session's view of the library's storage", () => {
  test.each([
    // state, library write, library removal, other write, other removal
    ['open', true, true, true, true],
    ['removals', false, true, true, true],
    ['closed', false, false, true, true]
  ] as const)('%s', (state, libraryWrite, libraryRemoval, otherWrite, otherRemoval) => {
    const inner = new MemoryStore();
    inner.setItem(LIBRARY, 'before');
    inner.setItem(OTHER, 'before');
    const view = new GatedStorage(inner, PREFIX, state as GateState);
    view.setItem(LIBRARY, 'after');
    view.setItem(OTHER, 'after');
    expect([inner.getItem(LIBRARY) === 'after', inner.getItem(OTHER) === 'after']).toEqual([libraryWrite, otherWrite]);
    // Reading always goes through.
    expect(view.getItem(LIBRARY)).toBe(inner.getItem(LIBRARY));
    view.removeItem(LIBRARY);
    view.removeItem(OTHER);
    expect([inner.getItem(LIBRARY) === null, inner.getItem(OTHER) === null]).toEqual([libraryRemoval, otherRemoval]);
  });

  test('a view never opens again once narrowed', () => {
    const view = new GatedStorage(new MemoryStore(), PREFIX);
    view.narrow('closed');
    view.narrow('removals');
    expect(view.gate).toBe('closed');
  });
});
