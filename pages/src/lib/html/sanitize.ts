// Question texts arrive from the back end as HTML fragments and are inserted
// as markup inside the exam window, which can call native commands and shows
// the exam's watermark. They pass through DOMPurify with an allow-list made for
// question content: formatting, lists, tables, pictures, and SVG and MathML
// drawings. Everything else goes: scripts and event handlers, style elements,
// forms, dialogs, media, frames, the page's own classes and ids. Inline styles
// keep only typography, colour, alignment, borders and padding (nothing that
// positions, moves or hides); they and the drawings' presentation attributes
// lose any value that could fetch something, read as CSS reads it. Pictures load only from data addresses and the
// program's own origin. Links keep their text; those to web, mail or telephone
// addresses open outside the window (see links.ts), the others lose their
// address.
import DOMPurify, { type Config } from 'dompurify';

const escapes: Record<string, string> = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

function escapeText(text: string): string {
  return text.replace(/[&<>"']/g, (c) => escapes[c]);
}

const HTML_TAGS = [
  'a', 'abbr', 'b', 'bdi', 'bdo', 'blockquote', 'br', 'caption', 'cite', 'code', 'col', 'colgroup', 'dd', 'del',
  'dfn', 'div', 'dl', 'dt', 'em', 'figcaption', 'figure', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'hr', 'i', 'img',
  'ins', 'kbd', 'li', 'mark', 'ol', 'p', 'pre', 'q', 's', 'samp', 'small', 'span', 'strike', 'strong', 'sub',
  'sup', 'table', 'tbody', 'td', 'tfoot', 'th', 'thead', 'time', 'tr', 'u', 'ul', 'var', 'wbr'
];
const SVG_TAGS = [
  'svg', 'g', 'path', 'circle', 'ellipse', 'line', 'polyline', 'polygon', 'rect', 'text', 'tspan', 'title', 'desc'
];
const MATHML_TAGS = [
  'math', 'mi', 'mn', 'mo', 'ms', 'mtext', 'mspace', 'mrow', 'mfrac', 'msqrt', 'mroot', 'msub', 'msup', 'msubsup',
  'munder', 'mover', 'munderover', 'mtable', 'mtr', 'mtd', 'mstyle', 'mpadded', 'mphantom', 'menclose', 'mfenced',
  'semantics', 'annotation'
];

// Attribute names as DOMPurify compares them (lower case).
const HTML_ATTRS = [
  'href', 'src', 'alt', 'title', 'lang', 'dir', 'width', 'height', 'align', 'valign', 'colspan', 'rowspan', 'scope',
  'headers', 'border', 'cellpadding', 'cellspacing', 'span', 'start', 'reversed', 'type', 'value', 'datetime',
  'abbr', 'style'
];
const SVG_ATTRS = [
  'viewbox', 'preserveaspectratio', 'xmlns', 'd', 'cx', 'cy', 'r', 'rx', 'ry', 'x', 'y', 'x1', 'y1', 'x2', 'y2',
  'dx', 'dy', 'points', 'pathlength', 'fill', 'fill-opacity', 'fill-rule', 'stroke', 'stroke-width',
  'stroke-linecap', 'stroke-linejoin', 'stroke-dasharray', 'stroke-dashoffset', 'stroke-opacity', 'opacity',
  'transform', 'text-anchor', 'dominant-baseline', 'font-size', 'font-family', 'font-weight', 'font-style',
  'textlength', 'lengthadjust'
];
const MATHML_ATTRS = [
  'mathvariant', 'mathsize', 'mathcolor', 'displaystyle', 'scriptlevel', 'display', 'fence', 'separator',
  'separators', 'open', 'close', 'stretchy', 'symmetric', 'largeop', 'movablelimits', 'accent', 'accentunder',
  'lspace', 'rspace', 'linethickness', 'columnalign', 'rowalign', 'columnspan', 'notation', 'encoding'
];

/** Inline style properties that a question may set (as the browser expands them into longhands). */
const STYLE_PROPERTIES = new Set([
  'color', 'background-color', 'font-family', 'font-size', 'font-style', 'font-variant', 'font-weight',
  'line-height', 'letter-spacing', 'word-spacing', 'text-align', 'text-indent', 'text-transform',
  'text-decoration-line', 'text-decoration-style', 'text-decoration-color', 'text-decoration-thickness',
  'vertical-align', 'white-space', 'list-style-type', 'list-style-position', 'border-collapse', 'border-spacing',
  ...['top', 'right', 'bottom', 'left'].flatMap((side) => [
    `border-${side}-width`,
    `border-${side}-style`,
    `border-${side}-color`,
    `padding-${side}`
  ])
]);

const LINK_PROTOCOLS = ['http:', 'https:', 'mailto:', 'tel:'];
const DATA_PICTURE = /^data:image\/(?:png|jpe?g|gif|webp|bmp|svg\+xml)[;,]/i;
/** An attribute value that makes the browser fetch something. */
const FETCHES = /url\s*\(|image-set\s*\(|@import/i;
/** The same in a CSS value, where every function that takes an address counts. */
const CSS_FETCHES = /(?:url|image-set|image|src|cross-fade|element)\s*\(|@import/i;

/**
 * SVG presentation attributes: the browser reads their values as CSS, as it
 * reads inline styles. Most are not on the allow-list; they are listed so that
 * a value of any of them is checked the same way should the list grow.
 */
const PRESENTATION_ATTRS = new Set([
  'alignment-baseline', 'baseline-shift', 'clip', 'clip-path', 'clip-rule', 'color', 'color-interpolation',
  'color-interpolation-filters', 'color-rendering', 'cursor', 'direction', 'display', 'dominant-baseline', 'fill',
  'fill-opacity', 'fill-rule', 'filter', 'flood-color', 'flood-opacity', 'font-family', 'font-size',
  'font-size-adjust', 'font-stretch', 'font-style', 'font-variant', 'font-weight', 'image-rendering',
  'letter-spacing', 'lighting-color', 'marker', 'marker-end', 'marker-mid', 'marker-start', 'mask', 'mask-type',
  'opacity', 'overflow', 'paint-order', 'pointer-events', 'shape-rendering', 'stop-color', 'stop-opacity', 'stroke',
  'stroke-dasharray', 'stroke-dashoffset', 'stroke-linecap', 'stroke-linejoin', 'stroke-miterlimit',
  'stroke-opacity', 'stroke-width', 'text-anchor', 'text-decoration', 'text-rendering', 'transform',
  'transform-origin', 'unicode-bidi', 'vector-effect', 'visibility', 'word-spacing', 'writing-mode'
]);

/**
 * Whether a CSS value (an inline style, or a presentation attribute) could make
 * the browser fetch something. CSS reads escapes before it sees a function name
 * (`\75 rl(` is `url(`), so a value with a backslash is refused outright
 * (question content has no use for CSS escapes); the rest is checked with its
 * comments taken out, so that no spelling hides a function name.
 */
export function cssValueFetches(value: string): boolean {
  if (value.includes('\\')) return true;
  return CSS_FETCHES.test(value.replace(/\/\*[\s\S]*?(?:\*\/|$)/g, ''));
}

const CONFIG: Config = {
  ALLOWED_TAGS: [...HTML_TAGS, ...SVG_TAGS, ...MATHML_TAGS],
  ALLOWED_ATTR: [...HTML_ATTRS, ...SVG_ATTRS, ...MATHML_ATTRS],
  ALLOW_DATA_ATTR: false,
  ALLOW_ARIA_ATTR: false,
  ALLOW_UNKNOWN_PROTOCOLS: false
};

/** An absolute web, mail or telephone address; anything else does not stay a link. */
export function isOutsideLink(href: string | null): boolean {
  if (!href) return false;
  try {
    return LINK_PROTOCOLS.includes(new URL(href.trim()).protocol);
  } catch {
    return false;
  }
}

/** A picture address that may be loaded: a data address of a picture, or the page's own origin. */
export function isOwnPicture(src: string | null, page: { href: string; protocol: string; host: string }): boolean {
  if (!src) return false;
  const text = src.trim();
  if (DATA_PICTURE.test(text)) return true;
  if (/^data:/i.test(text)) return false;
  try {
    const url = new URL(text, page.href);
    return url.protocol === page.protocol && url.host === page.host;
  } catch {
    return false;
  }
}

/** The element's inline style reduced to the allowed properties; null when none is left. */
function keptStyle(element: Element): string | null {
  const style = (element as HTMLElement).style;
  if (!style) return null;
  const kept: string[] = [];
  for (let i = 0; i < style.length; i++) {
    const name = style[i];
    const value = style.getPropertyValue(name);
    if (STYLE_PROPERTIES.has(name) && !cssValueFetches(value)) kept.push(`${name}: ${value}`);
  }
  return kept.length > 0 ? kept.join('; ') : null;
}

const HTML_NS = 'http://www.w3.org/1999/xhtml';

function tidy(node: Element): void {
  if (typeof node.getAttribute !== 'function') return;
  for (const { name, value } of [...node.attributes]) {
    // The inline style is reduced property by property below.
    if (name === 'style') continue;
    if (PRESENTATION_ATTRS.has(name.toLowerCase()) ? cssValueFetches(value) : FETCHES.test(value)) {
      node.removeAttribute(name);
    }
  }
  if (node.hasAttribute('style')) {
    const style = keptStyle(node);
    if (style === null) node.removeAttribute('style');
    else node.setAttribute('style', style);
  }
  const isHtmlLink = node.namespaceURI === HTML_NS && node.localName === 'a';
  if (isHtmlLink && isOutsideLink(node.getAttribute('href'))) {
    node.setAttribute('target', '_blank');
    node.setAttribute('rel', 'noopener noreferrer');
  } else {
    node.removeAttribute('href');
    node.removeAttribute('xlink:href');
  }
  if (node.hasAttribute('src') && !(node.localName === 'img' && isOwnPicture(node.getAttribute('src'), location))) {
    node.removeAttribute('src');
  }
  // A drawing stays in its place in the text.
  if (node.localName === 'svg') node.removeAttribute('transform');
}

let purifier: ReturnType<typeof DOMPurify> | null = null;

function questionPurifier(): ReturnType<typeof DOMPurify> {
  if (!purifier) {
    purifier = DOMPurify(window);
    purifier.addHook('afterSanitizeAttributes', tidy);
  }
  return purifier;
}

/** The fragment reduced to question content; null and absent give the empty text. */
export function sanitizeHtml(html: string | null | undefined): string {
  if (html === null || html === undefined || html === '') return '';
  // Without a DOM (unit tests, server code) DOMPurify would hand the input back unchanged:
  // show the markup as text instead.
  if (!DOMPurify.isSupported) return escapeText(html);
  return questionPurifier().sanitize(html, CONFIG) as string;
}
