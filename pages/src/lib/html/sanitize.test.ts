import { describe, expect, it } from 'vitest';
import { cssValueFetches, isOutsideLink, isOwnPicture, sanitizeHtml } from './sanitize';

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

describe('addresses in question texts', () => {
  const shell = { href: 'zelvane://localhost/user/1/10/realizar-examen/9001', protocol: 'zelvane:', host: 'localhost' };
  it.each([
    ['/assets/figura.png', true],
    ['figura.png', true],
    ['zelvane://localhost/assets/figura.png', true],
    ['data:image/png;base64,AAAA', true],
    ['data:image/svg+xml,<svg/>', true],
    ['data:text/html,<p>x</p>', false],
    ['https://tracker.example/pixel.png', false],
    ['//tracker.example/pixel.png', false],
    ['zelvane://other/x.png', false],
    ['', false],
    [null, false]
  ])('picture %j loads: %s', (src, loads) => expect(isOwnPicture(src, shell)).toBe(loads));

  it.each([
    ['https://example.org/info', true],
    ['http://example.org', true],
    ['mailto:soporte@example.org', true],
    ['tel:+525555555555', true],
    [' https://example.org ', true],
    ['/user', false],
    ['#ancla', false],
    ['javascript:alert(1)', false],
    ['zelvane://localhost/user', false],
    ['file:///etc/passwd', false],
    [null, false]
  ])('link %j opens outside: %s', (href, outside) => expect(isOutsideLink(href)).toBe(outside));
});

// Presentation attributes and inline styles are read as CSS reads them: escapes
// and comments do not hide a fetch. The same table runs in a browser in
// tests/pages/exam-views.mjs ("CSS escapes").
describe('CSS values that could fetch something', () => {
  it.each([
    ['url(https://outside.example/p.svg#g)'],
    ['URL(https://outside.example/p.svg#g)'],
    ['url (https://outside.example/p.svg#g)'],
    ['\\75 rl(https://outside.example/p.svg#g)'],
    ['u\\72 l(https://outside.example/p.svg#g)'],
    ['\\000075rl(https://outside.example/p.svg#g)'],
    ['u\\rl(https://outside.example/p.svg#g)'],
    ['\\55 RL(https://outside.example/p.svg#g)'],
    ['u/**/rl(https://outside.example/p.svg#g)'],
    ['url/* a comment */(https://outside.example/p.svg#g)'],
    ['image-set("https://outside.example/p.png" 1x)'],
    ['-webkit-image-set(url(https://outside.example/p.png) 1x)'],
    ['src("https://outside.example/p.svg")'],
    ['@import "https://outside.example/s.css"'],
    ['@IMPORT url(https://outside.example/s.css)'],
    ['red \\'],
  ])('%s is refused', (value) => expect(cssValueFetches(value)).toBe(true));

  it.each([['red'], ['#ff0000'], ['rgb(200, 0, 0)'], ['none'], ['currentColor'], ['bold'], ['"Times New Roman", serif'], ['2px']])(
    '%s is kept',
    (value) => expect(cssValueFetches(value)).toBe(false)
  );
});
