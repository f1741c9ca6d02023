// The current language as reactive state. Every translated message reads the
// language through the translation runtime's `getLocale`; pointing that at
// this state makes each text shown in markup follow a language switch in
// place, so pages stay mounted (a running exam, a half-typed form) when the
// applicant changes the language.
import {
  baseLocale,
  extractLocaleFromUrl,
  isLocale,
  overwriteGetLocale,
  overwriteSetLocale,
  type Locale
} from '$lib/paraglide/runtime';

function localeOfAddress(): Locale {
  if (typeof window === 'undefined' || !window.location?.href) return baseLocale;
  return extractLocaleFromUrl(window.location.href) ?? baseLocale;
}

let current = $state<Locale>(localeOfAddress());

/** Makes `value` the current language; anything that is not a language is ignored. */
export function showLocale(value: string): void {
  if (isLocale(value) && value !== current) current = value;
}

overwriteGetLocale(() => current);
// The address carries the language; the caller navigates to the new address.
overwriteSetLocale((locale) => showLocale(locale));
