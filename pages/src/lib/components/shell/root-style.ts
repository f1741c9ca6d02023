// The accessibility settings live only in the root element's style: every
// reload starts again at the stylesheet's values.
export const FONT_SIZE = '--default-font-size';
export const LETTER_SPACING = '--default-letter-spacing';

/** Adds `delta` pixels to the integer part of the variable's computed value. */
export function stepRootPx(variable: string, delta: number): void {
  const root = document.documentElement;
  const current = parseInt(getComputedStyle(root).getPropertyValue(variable).trim(), 10);
  root.style.setProperty(variable, `${(Number.isNaN(current) ? 0 : current) + delta}px`);
}

export function resetRootPx(variable: string, value: string): void {
  document.documentElement.style.setProperty(variable, value);
}
