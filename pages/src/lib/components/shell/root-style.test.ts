import { describe, expect, it } from 'vitest';
import { MIN_FONT_SIZE_PX, steppedPx } from './root-style';

describe('steppedPx', () => {
  it.each([
    // computed value, step, floor, written value
    ['16px', -2, MIN_FONT_SIZE_PX, '14px'],
    ['10px', -2, MIN_FONT_SIZE_PX, '8px'],
    ['8px', -2, MIN_FONT_SIZE_PX, '8px'],
    ['9px', -2, MIN_FONT_SIZE_PX, '8px'],
    ['8px', 2, MIN_FONT_SIZE_PX, '10px'],
    [' 17.6px ', 2, undefined, '19px'],
    ['0', 1, undefined, '1px'],
    ['', 1, undefined, '1px']
  ])('%j %+d (floor %s) gives %s', (current, delta, min, written) => {
    expect(steppedPx(current, delta, min)).toBe(written);
  });
});
