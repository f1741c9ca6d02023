// PostCSS plugin: fallbacks for CSS that the window's engine (Chromium 102,
// Qt 6.4 WebEngine) does not understand, added to every stylesheet of the
// build (Tailwind's output, component styles and library styles alike).
//
// Individual transform properties (`translate`, `rotate`, `scale`) arrived in
// Chrome 104, and Tailwind's translate/rotate/scale utilities use nothing
// else. Every rule that sets one of them gets a twin, inside
// `@supports not (translate: 0)`, that writes the same step into a
// non-inherited variable and composes the three variables into `transform` in
// the order the individual properties apply (translate, rotate, scale). Newer
// engines skip the twin, so nothing is applied twice.
//
// color-mix() arrived in Chrome 111. Tailwind writes a colour with an opacity
// (`bg-primary/10`) as color-mix() inside `@supports (color: color-mix(...))`
// after a fallback without the opacity, so on Chromium 102 a theme token such
// as `bg-primary/10` would paint the full colour. For the theme's tokens
// (src/lib/shell/color-tokens.js) each such rule gets a twin, inside
// `@supports not (color: color-mix(...))`, that applies the opacity to the
// token's channels, which src/lib/shell/color-channels.ts keeps on the root.

import { COLOR_TOKENS, alphaVariable, channelsVariable } from './src/lib/shell/color-tokens.js';

/** @typedef {import('postcss').Root} Root */
/** @typedef {import('postcss').Rule} Rule */
/** @typedef {import('postcss').Declaration} Declaration */

export const TRANSFORM_STEPS = /** @type {const} */ (['translate', 'rotate', 'scale']);

/** The variable that carries one step of the composed transform. */
export function stepVariable(/** @type {string} */ step) {
  return `--zv-fallback-${step}`;
}

// Each step falls back to the identity (Chromium 102 drops the whole value
// when a variable has an empty fallback).
const IDENTITY = { translate: 'translate(0)', rotate: 'rotate(0)', scale: 'scale(1)' };
const COMPOSED = TRANSFORM_STEPS.map((step) => `var(${stepVariable(step)}, ${IDENTITY[step]})`).join(' ');
const SUPPORTS = 'not (translate: 0)';

/**
 * Splits a value at its top-level spaces (spaces inside brackets stay).
 * @param {string} value
 * @returns {string[]}
 */
export function splitSpaces(value) {
  /** @type {string[]} */
  const parts = [];
  let depth = 0;
  let current = '';
  for (const ch of value.trim()) {
    if (ch === '(' || ch === '[') depth++;
    if (ch === ')' || ch === ']') depth = Math.max(0, depth - 1);
    if (/\s/.test(ch) && depth === 0) {
      if (current) parts.push(current);
      current = '';
    } else {
      current += ch;
    }
  }
  if (current) parts.push(current);
  return parts;
}

/**
 * The transform function equal to an individual transform property's value,
 * '' for `none`, or null when the value has a form this plugin does not know.
 * @param {string} step one of TRANSFORM_STEPS
 * @param {string} value
 * @returns {string | null}
 */
export function transformFunction(step, value) {
  const parts = splitSpaces(value.replace(/\s*!important\s*$/i, ''));
  if (parts.length === 1 && parts[0].toLowerCase() === 'none') return '';
  if (step === 'translate') {
    if (parts.length === 1 || parts.length === 2) return `translate(${parts.join(', ')})`;
    if (parts.length === 3) return `translate3d(${parts.join(', ')})`;
  } else if (step === 'scale') {
    if (parts.length === 1 || parts.length === 2) return `scale(${parts.join(', ')})`;
    if (parts.length === 3) return `scale3d(${parts.join(', ')})`;
  } else if (step === 'rotate') {
    if (parts.length === 1) return `rotate(${parts[0]})`;
    if (parts.length === 2) {
      const [a, b] = parts;
      const axisFirst = /^[xyz]$/i.test(a);
      const axis = (axisFirst ? a : b).toLowerCase();
      const angle = axisFirst ? b : a;
      if (/^[xyz]$/.test(axis)) return `rotate${axis.toUpperCase()}(${angle})`;
    }
    if (parts.length === 4) return `rotate3d(${parts.join(', ')})`;
  }
  return null;
}

/**
 * @param {import('postcss').Container | undefined} node
 * @returns {boolean}
 */
function insideKeyframes(node) {
  for (let at = node; at; at = /** @type {import('postcss').Container | undefined} */ (at.parent)) {
    if (at.type === 'atrule' && /keyframes$/i.test(/** @type {import('postcss').AtRule} */ (at).name)) return true;
  }
  return false;
}

/**
 * Adds the transform twin after every rule that sets translate, rotate or scale.
 * Answers how many rules got one.
 * @param {Root} root
 * @param {Pick<import('postcss').Postcss, 'rule' | 'decl' | 'atRule'>} postcss
 */
export function addTransformFallbacks(root, postcss) {
  /** @type {Rule[]} */
  const rules = [];
  root.walkRules((rule) => {
    if (insideKeyframes(rule)) return;
    if (rule.nodes.some((n) => n.type === 'decl' && /** @type {readonly string[]} */ (TRANSFORM_STEPS).includes(n.prop.toLowerCase())))
      rules.push(rule);
  });
  let added = 0;
  for (const rule of rules) {
    /** @type {Map<string, string>} */
    const steps = new Map();
    for (const node of rule.nodes) {
      if (node.type !== 'decl') continue;
      const step = node.prop.toLowerCase();
      if (!(/** @type {readonly string[]} */ (TRANSFORM_STEPS).includes(step))) continue;
      const fn = transformFunction(step, node.value);
      if (fn !== null) steps.set(step, fn);
    }
    if (steps.size === 0) continue;
    const twin = postcss.rule({ selector: rule.selector });
    for (const [step, fn] of steps) twin.append(postcss.decl({ prop: stepVariable(step), value: fn || 'initial' }));
    twin.append(postcss.decl({ prop: 'transform', value: COMPOSED }));
    const supports = postcss.atRule({ name: 'supports', params: SUPPORTS });
    supports.append(twin);
    rule.after(supports);
    added++;
  }
  if (added > 0) {
    // Not inherited, so a child never picks up its parent's step.
    const properties = TRANSFORM_STEPS.map((step) =>
      postcss.atRule({ name: 'property', params: stepVariable(step), nodes: [] }).append(
        postcss.decl({ prop: 'syntax', value: "'*'" }),
        postcss.decl({ prop: 'inherits', value: 'false' })
      )
    );
    // After any leading @charset/@import, which must stay first.
    let anchor = null;
    for (const node of root.nodes) {
      if (node.type === 'comment') continue;
      if (node.type === 'atrule' && /^(charset|import)$/i.test(node.name)) anchor = node;
      else break;
    }
    if (anchor) anchor.after(properties);
    else root.prepend(...properties);
  }
  return added;
}

const MIX = /^color-mix\(in [a-z]+,\s*var\((--[\w-]+)\)\s+([\d.]+)%,\s*transparent\)$/i;
const NO_MIX = 'not (color: color-mix(in lab, red, red))';

/**
 * The Chromium 102 form of `color-mix(in ..., var(--token) N%, transparent)`
 * for a theme token, or null for any other value.
 * @param {string} value
 * @returns {string | null}
 */
export function channelColour(value) {
  const match = MIX.exec(value.trim());
  if (!match) return null;
  const token = match[1].slice(2);
  if (!COLOR_TOKENS.includes(token)) return null;
  const opacity = Number(match[2]) / 100;
  return `rgb(var(${channelsVariable(token)}) / calc(var(${alphaVariable(token)}, 1) * ${opacity}))`;
}

/**
 * Adds the channel twin after every `@supports (color: color-mix(...))` block
 * that mixes a theme token with transparent. Answers how many blocks got one.
 * @param {Root} root
 * @param {Pick<import('postcss').Postcss, 'rule' | 'decl' | 'atRule'>} postcss
 */
export function addColourFallbacks(root, postcss) {
  /** @type {import('postcss').AtRule[]} */
  const blocks = [];
  root.walkAtRules('supports', (at) => {
    if (/color-mix/i.test(at.params) && !/^\s*not\b/i.test(at.params)) blocks.push(at);
  });
  let added = 0;
  for (const block of blocks) {
    const twin = postcss.atRule({ name: 'supports', params: NO_MIX });
    block.walkRules((rule) => {
      /** @type {Declaration[]} */
      const decls = [];
      for (const node of rule.nodes) {
        if (node.type !== 'decl') continue;
        const colour = channelColour(node.value);
        if (colour) decls.push(postcss.decl({ prop: node.prop, value: colour, important: node.important }));
      }
      if (decls.length) twin.append(postcss.rule({ selector: rule.selector, nodes: decls }));
    });
    if (!twin.nodes?.length) continue;
    block.after(twin);
    added++;
  }
  return added;
}

/** @returns {import('postcss').Plugin} */
export function chromium102Fallbacks() {
  return {
    postcssPlugin: 'zelvane-chromium102-fallbacks',
    OnceExit(root, { postcss }) {
      addTransformFallbacks(root, postcss);
      addColourFallbacks(root, postcss);
    }
  };
}
chromium102Fallbacks.postcss = true;
