// Engines without color-mix() (Chromium 102 in the window) get a theme colour
// with an opacity (`bg-primary/10`) from the build's CSS fallbacks, which read
// each theme token's channels from the document root (see css-fallbacks.js).
// This keeps those channels in step with the tokens: at start, on a theme
// switch (the root's class), when an application's colours are set (the
// root's style) and when a stylesheet loads. Where color-mix() exists it does nothing.
import { COLOR_TOKENS, alphaVariable, channelsVariable } from './color-tokens.js';

export interface Channels {
  /** Red, green and blue, blank-separated ("86 38 95"). */
  rgb: string;
  /** The colour's own alpha, 0 to 1. */
  alpha: number;
}

const RGB = /^rgba?\(\s*([\d.]+)[\s,]+([\d.]+)[\s,]+([\d.]+)\s*(?:[,/]\s*([\d.]+)(%?)\s*)?\)$/i;

/** The channels of a computed colour (`rgb(...)` or `rgba(...)`), null for any other form. */
export function channelsOf(computed: string): Channels | null {
  const match = RGB.exec(computed.trim());
  if (!match) return null;
  const [, r, g, b, a, percent] = match;
  const alpha = a === undefined ? 1 : Number(a) / (percent ? 100 : 1);
  return { rgb: `${r} ${g} ${b}`, alpha: Math.min(1, Math.max(0, alpha)) };
}

/** Starts keeping the channels on `root`; answers the function that stops it. */
export function keepColorChannels(root: HTMLElement = document.documentElement): () => void {
  if (typeof CSS !== 'undefined' && CSS.supports('color', 'color-mix(in lab, red, red)')) return () => {};
  const probe = document.createElement('span');
  probe.hidden = true;
  probe.setAttribute('aria-hidden', 'true');
  root.appendChild(probe);

  const set = (name: string, value: string) => {
    if (root.style.getPropertyValue(name) !== value) root.style.setProperty(name, value);
  };
  const update = () => {
    const tokens = getComputedStyle(root);
    for (const token of COLOR_TOKENS) {
      if (tokens.getPropertyValue(`--${token}`).trim() === '') continue;
      probe.style.color = `var(--${token})`;
      const channels = channelsOf(getComputedStyle(probe).color);
      if (!channels) continue;
      set(channelsVariable(token), channels.rgb);
      set(alphaVariable(token), String(channels.alpha));
    }
  };
  update();
  // Stylesheets that arrive later (the app's own at start, a route's) may
  // bring the tokens.
  const onLoad = (event: Event) => {
    if (event.target instanceof HTMLLinkElement) update();
  };
  document.addEventListener('load', onLoad, true);
  // Setting the channels changes the root's style too; `set` writes only
  // changed values, so the second round ends it.
  const observer = new MutationObserver(update);
  observer.observe(root, { attributes: true, attributeFilter: ['class', 'style'] });
  return () => {
    observer.disconnect();
    document.removeEventListener('load', onLoad, true);
    probe.remove();
  };
}
