// Question texts arrive from the back end as HTML fragments and are inserted
// as markup. They pass through DOMPurify first: formatting, lists, tables,
// pictures and inline SVG stay; scripts, event-handler attributes and
// javascript: addresses go. The pages can call native commands, so no outside
// markup may run code here.
import DOMPurify from 'dompurify';

const escapes: Record<string, string> = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

function escapeText(text: string): string {
  return text.replace(/[&<>"']/g, (c) => escapes[c]);
}

/** The fragment with everything that could run code removed; null and absent give the empty text. */
export function sanitizeHtml(html: string | null | undefined): string {
  if (html === null || html === undefined || html === '') return '';
  // Without a DOM (unit tests, server code) DOMPurify would hand the input back unchanged:
  // show the markup as text instead.
  if (!DOMPurify.isSupported) return escapeText(html);
  return DOMPurify.sanitize(html, {
    USE_PROFILES: { html: true, svg: true, svgFilters: true, mathMl: true }
  });
}
