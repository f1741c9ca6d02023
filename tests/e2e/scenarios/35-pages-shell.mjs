// The pages' shell inside the real window (Chromium 102): the start document
// leads to the sign-in route, which renders with its styles and without a
// script error.
import { assert, assertEqual, waitFor } from '../lib.mjs';

export const group = 'window';

// Console lines that report an unreachable address (the analytics stand-in
// need not run here), not a script error.
const NETWORK_NOISE = /Failed to load resource|net::ERR_/;

export const tests = [
  {
    name: 'the sign-in route renders in the window with styles applied and no script error',
    async run({ page }) {
      const errors = [];
      const onPageError = (e) => errors.push(`pageerror: ${e.message}`);
      const onConsole = (m) => {
        if (m.type() === 'error' && !NETWORK_NOISE.test(m.text())) errors.push(`console: ${m.text()}`);
      };
      page.on('pageerror', onPageError);
      page.on('console', onConsole);
      try {
        // Start again from the start document, the way the window opens it.
        await page.evaluate(() => window.location.assign('/index.html'));
        await waitFor('the sign-in route', () =>
          page.evaluate(() => location.pathname === '/guest/login' &&
                              document.querySelector('[data-testid="login-page"]') !== null));
        const look = await page.evaluate(() => {
          const css = (el) => getComputedStyle(el);
          const bar = document.querySelector('[data-testid="top-bar"]');
          const card = document.querySelector('[data-testid="login-page"]');
          return {
            title: document.title,
            lang: document.documentElement.lang,
            rootFontSize: css(document.documentElement).fontSize,
            barHeight: Math.round(bar.getBoundingClientRect().height),
            barBorder: css(bar).borderBottomWidth,
            cardBackground: css(card).backgroundColor,
            cardRadius: css(card).borderTopLeftRadius,
            heading: card.querySelector('h1').textContent.trim(),
            headingColour: css(card.querySelector('h1')).color,
            buffer: typeof globalThis.Buffer?.from,
          };
        });
        assertEqual(look, {
          title: 'QRX', lang: 'es', rootFontSize: '16px', barHeight: 32, barBorder: '1px',
          cardBackground: 'rgba(212, 212, 212, 0.95)', cardRadius: '16px',
          heading: 'Iniciar sesión', headingColour: 'rgb(86, 38, 95)', buffer: 'function',
        }, 'sign-in route');
        // Give late module errors a moment to surface.
        await new Promise((r) => setTimeout(r, 500));
        assert(errors.length === 0, `errors in the window: ${errors.join(' | ')}`);
      } finally {
        page.off('pageerror', onPageError);
        page.off('console', onConsole);
      }
    },
  },
];
