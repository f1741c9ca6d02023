// The build's CSS fallbacks for Chromium 102 (css-fallbacks.js) and the
// colour channels they read (color-channels.ts).
import postcss from 'postcss';
import { describe, expect, it } from 'vitest';
import { chromium102Fallbacks, channelColour, transformFunction } from '../../../css-fallbacks.js';
import { channelsOf } from './color-channels';

const run = async (css: string) =>
  (await postcss([chromium102Fallbacks()]).process(css, { from: undefined })).css.replace(/\n/g, '');
const COMPOSED =
  'transform:var(--zv-fallback-translate, translate(0)) var(--zv-fallback-rotate, rotate(0)) var(--zv-fallback-scale, scale(1))';

describe('transform steps', () => {
  it.each([
    ['translate', 'var(--tw-translate-x) var(--tw-translate-y)', 'translate(var(--tw-translate-x), var(--tw-translate-y))'],
    ['translate', 'calc(calc(1/2 * 100%) * -1)', 'translate(calc(calc(1/2 * 100%) * -1))'],
    ['translate', '1px 2px 3px', 'translate3d(1px, 2px, 3px)'],
    ['rotate', '45deg', 'rotate(45deg)'],
    ['rotate', 'calc(var(--n) * -1deg)', 'rotate(calc(var(--n) * -1deg))'],
    ['rotate', 'x 30deg', 'rotateX(30deg)'],
    ['rotate', '1 1 0 30deg', 'rotate3d(1, 1, 0, 30deg)'],
    ['scale', 'var(--tw-scale-x) var(--tw-scale-y)', 'scale(var(--tw-scale-x), var(--tw-scale-y))'],
    ['scale', '1.5', 'scale(1.5)'],
    ['scale', 'none', ''],
    ['translate', 'none', ''],
    ['translate', 'a b c d', null]
  ])('%s: %s', (step, value, expected) => {
    expect(transformFunction(step, value)).toBe(expected);
  });
});

describe('transform fallbacks', () => {
  it('a rule with translate gets a transform twin that only engines without translate apply', async () => {
    const css = await run('.a{--tw-translate-x:-50%;translate:var(--tw-translate-x) var(--tw-translate-y)}');
    expect(css).toContain(
      '.a{--tw-translate-x:-50%;translate:var(--tw-translate-x) var(--tw-translate-y)}' +
        '@supports not (translate: 0){.a{--zv-fallback-translate:translate(var(--tw-translate-x), var(--tw-translate-y));' +
        COMPOSED +
        '}}'
    );
    // Registered, so the steps are not inherited.
    expect(css.startsWith("@property --zv-fallback-translate{syntax:'*';inherits:false}")).toBe(true);
  });

  it.each([
    ['a variant keeps its media query', '@media (hover:hover){.b:hover{rotate:45deg}}', '@media (hover:hover){.b:hover{rotate:45deg}@supports not (translate: 0){.b:hover{--zv-fallback-rotate:rotate(45deg);'],
    ['none resets its step', '.c{scale:none}', '.c{--zv-fallback-scale:initial;'],
    ['imports stay first', '@import "x.css";.d{rotate:1deg}', '@import "x.css";@property --zv-fallback-translate']
  ])('%s', async (_, input, expected) => {
    expect(await run(input)).toContain(expected);
  });

  it.each([
    ['keyframes', '@keyframes k{to{translate:1px}}'],
    ['no individual transform', '.e{transform:translateX(1px)}'],
    ['an unknown form', '.f{translate:1px 2px 3px 4px}']
  ])('leaves %s alone', async (_, input) => {
    expect(await run(input)).toBe(input);
  });
});

describe('colour fallbacks', () => {
  it.each([
    ['color-mix(in oklab, var(--primary) 10%, transparent)', 'rgb(var(--zv-rgb-primary) / calc(var(--zv-alpha-primary, 1) * 0.1))'],
    ['color-mix(in oklab, var(--muted-foreground) 30%, transparent)', 'rgb(var(--zv-rgb-muted-foreground) / calc(var(--zv-alpha-muted-foreground, 1) * 0.3))'],
    ['color-mix(in oklab, var(--color-green-500) 50%, transparent)', null],
    ['color-mix(in oklab, currentcolor 50%, transparent)', null],
    ['var(--primary)', null]
  ])('%s', (value, expected) => {
    expect(channelColour(value)).toBe(expected);
  });

  it('a theme token mixed with transparent gets a twin for engines without color-mix()', async () => {
    const input =
      '.bg-primary\\/10{background-color:var(--primary)}' +
      '@supports (color:color-mix(in lab, red, red)){.bg-primary\\/10{background-color:color-mix(in oklab, var(--primary) 10%, transparent)}}';
    expect(await run(input)).toBe(
      input +
        '@supports not (color: color-mix(in lab, red, red)){.bg-primary\\/10{background-color:rgb(var(--zv-rgb-primary) / calc(var(--zv-alpha-primary, 1) * 0.1))}}'
    );
  });

  it('palette colours keep the fallback Tailwind wrote', async () => {
    const input =
      '.c{background-color:#00c75880}@supports (color:color-mix(in lab, red, red)){.c{background-color:color-mix(in oklab, var(--color-green-500) 50%, transparent)}}';
    expect(await run(input)).toBe(input);
  });
});

describe('channelsOf', () => {
  it.each([
    ['rgb(86, 38, 95)', { rgb: '86 38 95', alpha: 1 }],
    ['rgba(255, 255, 255, 0.1)', { rgb: '255 255 255', alpha: 0.1 }],
    ['rgb(1 2 3 / 50%)', { rgb: '1 2 3', alpha: 0.5 }],
    ['color(display-p3 1 0 0)', null],
    ['', null]
  ])('%s', (computed, expected) => {
    expect(channelsOf(computed)).toEqual(expected);
  });
});
