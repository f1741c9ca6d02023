import { redirect } from '@sveltejs/kit';
import { baseLocale, extractLocaleFromUrl, localizeHref } from '$lib/paraglide/runtime';

// "/" always opens the sign-in page; the guest layout sends a signed-in user on.
export function load({ url }) {
  redirect(302, localizeHref('/guest/login', { locale: extractLocaleFromUrl(url) ?? baseLocale }));
}
