// Page helpers that work in Chromium 102 too: playwright's page.click() and
// visibility waits call checkVisibility (Chrome 105+), so clicks go to the
// centre of the element's box through the mouse.

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

export async function waitFor(what, check, { timeout = 10000, interval = 50 } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const value = await check();
      if (value) return value;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
    await sleep(interval);
  }
}

/** The centre of the first visible element matching `selector` whose text (or aria-label) is `text`. */
async function centreOf(page, selector, text) {
  return page.evaluate(
    ([selector, text]) => {
      for (const el of document.querySelectorAll(selector)) {
        const label = (el.getAttribute('aria-label') ?? '').trim();
        if (text !== null && el.textContent.trim() !== text && label !== text) continue;
        const box = el.getBoundingClientRect();
        if (box.width === 0 || box.height === 0) continue;
        const point = { x: box.left + box.width / 2, y: box.top + box.height / 2 };
        // Only a point where the element itself is hit (not an overlay or a
        // neighbour moved there by a running transition).
        if (!el.contains(document.elementFromPoint(point.x, point.y))) continue;
        return point;
      }
      return null;
    },
    [selector, text]
  );
}

export async function click(page, selector, text = null) {
  const point = await waitFor(`${selector} "${text ?? ''}"`, () => centreOf(page, selector, text));
  await page.mouse.click(point.x, point.y);
}

export const clickButton = (page, text) => click(page, 'button, a[data-slot="button"]', text);
export const clickMenuItem = (page, text) => click(page, '[role="menuitem"], [role="menuitemradio"]', text);

export function exists(page, selector) {
  return page.evaluate((s) => document.querySelector(s) !== null, selector);
}

export function rootVariable(page, name) {
  return page.evaluate((n) => getComputedStyle(document.documentElement).getPropertyValue(n).trim(), name);
}
