import { describe, expect, it } from 'vitest';
import { sanitizeHtml } from './sanitize';

// Unit tests run without a DOM, where the sanitiser must fail closed; the
// markup rules themselves are checked in a browser (tests/pages/exam-views.mjs).
describe('sanitizeHtml without a DOM', () => {
  it.each([
    [null, ''],
    [undefined, ''],
    ['', ''],
    ['<img src=x onerror="alert(1)">', '&lt;img src=x onerror=&quot;alert(1)&quot;&gt;'],
    ["<a href='javascript:x'>&</a>", '&lt;a href=&#39;javascript:x&#39;&gt;&amp;&lt;/a&gt;']
  ])('shows %j as text', (html, expected) => expect(sanitizeHtml(html)).toBe(expected));
});
