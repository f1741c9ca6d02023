// Paths of the pages in the current language: Spanish paths carry no prefix,
// English ones start with "/en".
import { deLocalizeHref, localizeHref, type Locale } from '$lib/paraglide/runtime';

export type Query = Record<string, string | number | boolean> | URLSearchParams;

export interface ApplicationIds {
  idInstitucion: string | number;
  idAplicacion: string | number;
}

export interface ExamIdsForRoute extends ApplicationIds {
  idAplicanteExamen: string | number;
}

function queryText(query: Query | undefined): string {
  if (!query) return '';
  const params =
    query instanceof URLSearchParams
      ? query
      : new URLSearchParams(Object.entries(query).map(([k, v]) => [k, String(v)]));
  return params.toString();
}

/** The address of `path` in `locale`, with "?" and the query when it has any. */
export function localizedTarget(path: string, locale: Locale, query?: Query): string {
  const target = localizeHref(path, { locale });
  const text = queryText(query);
  return text === '' ? target : `${target}?${text}`;
}

/** The address of the current page in another language: query kept, fragment dropped. */
export function switchLanguageTarget(pathname: string, search: string, locale: Locale): string {
  const target = localizeHref(deLocalizeHref(pathname), { locale });
  return search === '' || search === '?' ? target : `${target}${search.startsWith('?') ? search : `?${search}`}`;
}

/** Whether a navigation between two paths opens another page (not the same page in another language). */
export function opensAnotherPage(fromPathname: string, toPathname: string): boolean {
  return deLocalizeHref(fromPathname) !== deLocalizeHref(toPathname);
}

const seg = (v: string | number) => encodeURIComponent(String(v));
const appBase = (ids: ApplicationIds) => `/user/${seg(ids.idInstitucion)}/${seg(ids.idAplicacion)}`;

export const routePaths = {
  login: () => '/guest/login',
  newPassword: () => '/guest/required-new-password',
  home: () => '/user',
  stages: (ids: ApplicationIds) => `${appBase(ids)}/etapas`,
  systemCheck: (ids: ApplicationIds) => `${appBase(ids)}/configurar-sistema`,
  documents: (ids: ApplicationIds) => `${appBase(ids)}/subir-archivos`,
  exams: (ids: ApplicationIds) => `${appBase(ids)}/examenes`,
  exam: (ids: ExamIdsForRoute) => `${appBase(ids)}/realizar-examen/${seg(ids.idAplicanteExamen)}`
};
