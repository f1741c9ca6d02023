// The accessibility settings live only in the root element's style: every
// reload starts again at the stylesheet's values.
export const FONT_SIZE = '--default-font-size';
export const LETTER_SPACING = '--default-letter-spacing';

/** The smallest font size the menu sets: below it the whole interface shrinks out of sight. */
export const MIN_FONT_SIZE_PX = 8;

/** `delta` pixels added to the integer part of a computed value (0 when it has none), never below `min`. */
export function steppedPx(current: string, delta: number, min = -Infinity): string {
  const value = parseInt(current.trim(), 10);
  return `${Math.max(min, (Number.isNaN(value) ? 0 : value) + delta)}px`;
}

/** Adds `delta` pixels to the integer part of the variable's computed value, never going below `min`. */
export function stepRootPx(variable: string, delta: number, min?: number): void {
  const root = document.documentElement;
  root.style.setProperty(variable, steppedPx(getComputedStyle(root).getPropertyValue(variable), delta, min));
}

export function resetRootPx(variable: string, value: string): void {
  document.documentElement.style.setProperty(variable, value);
}
