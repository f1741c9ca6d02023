import { expect, test } from 'vitest';
import { DOUBLE_CLICK_MS, OpeningGuard } from './opening-guard';

// What reaches a dialog `ms` after it opened: a press outside it, or a click on it with its click count.
test.each([
  // what, ms after opening, click count, acts on the dialog
  ['press outside', 120, 0, false],
  ['press outside', DOUBLE_CLICK_MS - 1, 0, false],
  ['press outside', DOUBLE_CLICK_MS, 0, true],
  ['click inside', 120, 2, false],
  ['click inside', 120, 1, true],
  ['click inside', 120, 0, true], // the keyboard's
  ['click inside', DOUBLE_CLICK_MS + 200, 2, true]
])('%s %i ms after opening, count %i: acts %s', (what, ms, count, acts) => {
  let now = 1000;
  const guard = new OpeningGuard(() => now);
  guard.opened();
  now += ms;
  let prevented = false;
  let stopped = false;
  const event = {
    detail: count,
    preventDefault: () => (prevented = true),
    stopPropagation: () => (stopped = true)
  } as unknown as MouseEvent;
  if (what === 'press outside') guard.onInteractOutside(event);
  else guard.onClickCapture(event);
  expect(!prevented && !stopped).toBe(acts);
});
