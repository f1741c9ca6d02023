import { describe, expect, it } from 'vitest';
import * as m from '$lib/paraglide/messages';
import { localizedTarget, opensAnotherPage, routePaths, switchLanguageTarget } from './navigation-paths';

const app = { idInstitucion: 7, idAplicacion: 9 };

describe('localizedTarget', () => {
  it.each([
    [routePaths.login(), 'es', undefined, '/guest/login'],
    [routePaths.login(), 'en', undefined, '/en/guest/login'],
    [routePaths.login(), 'es', { code: '8b33383c9eedccbe' }, '/guest/login?code=8b33383c9eedccbe'],
    [routePaths.login(), 'en', { code: '8b33383c9eedccbe' }, '/en/guest/login?code=8b33383c9eedccbe'],
    [routePaths.login(), 'es', {}, '/guest/login'],
    [routePaths.login(), 'es', new URLSearchParams(), '/guest/login'],
    [routePaths.login(), 'es', { q: 'a b&c' }, '/guest/login?q=a+b%26c'],
    [routePaths.newPassword(), 'en', undefined, '/en/guest/required-new-password'],
    [routePaths.home(), 'es', undefined, '/user'],
    [routePaths.home(), 'en', undefined, '/en/user'],
    [routePaths.stages(app), 'es', undefined, '/user/7/9/etapas'],
    [routePaths.systemCheck(app), 'en', undefined, '/en/user/7/9/configurar-sistema'],
    [routePaths.documents(app), 'es', new URLSearchParams('x=1'), '/user/7/9/subir-archivos?x=1'],
    [routePaths.exams(app), 'en', { x: 1 }, '/en/user/7/9/examenes?x=1'],
    [routePaths.exam({ ...app, idAplicanteExamen: 'a/b' }), 'es', undefined, '/user/7/9/realizar-examen/a%2Fb']
  ] as const)('%s in %s with %o', (path, locale, query, expected) => {
    expect(localizedTarget(path, locale, query)).toBe(expected);
  });
});

describe('switchLanguageTarget', () => {
  it.each([
    ['/user/7/9/etapas', '?x=1', 'en', '/en/user/7/9/etapas?x=1'],
    ['/en/user/7/9/etapas', '?x=1', 'es', '/user/7/9/etapas?x=1'],
    ['/en/user/7/9/etapas', '', 'en', '/en/user/7/9/etapas'],
    ['/guest/login', '', 'es', '/guest/login']
  ] as const)('%s%s to %s', (path, search, locale, expected) => {
    expect(switchLanguageTarget(path, search, locale)).toBe(expected);
  });
});

describe('opensAnotherPage', () => {
  it.each([
    ['/user/7/9/etapas', '/user', true],
    ['/user', '/user/7/9/etapas', true],
    ['/user/7/9/etapas', '/en/user/7/9/etapas', false],
    ['/en/user', '/user', false],
    ['/user', '/user', false],
    ['/en/user', '/en/guest/login', true]
  ])('%s to %s: %s', (from, to, other) => {
    expect(opensAnotherPage(from, to)).toBe(other);
  });
});

describe('messages', () => {
  it.each([
    ['log_out', 'es', 'Cerrar sesión'],
    ['log_out', 'en', 'Log out'],
    ['accessibility_title', 'es', 'Accesibilidad'],
    ['understood_button', 'en', 'Understood'],
    ['uploads_leave_button', 'es', 'Salir y enviar después'],
    ['uploads_leave_button', 'en', 'Leave and send later'],
    ['uploads_disk_low', 'en', 'Disk almost full: new recordings wait in memory. Do not close the program.'],
    ['document_rules_hint', 'en', 'Accepted formats: PDF, PNG, JPG or JPEG. Maximum size: 5 MB.'],
    ['exams_load_failed', 'es', 'No se pudieron cargar los exámenes'],
    ['exams_load_failed', 'en', 'The exams could not be loaded']
  ] as const)('%s in %s', (key, locale, text) => {
    expect(m[key]({}, { locale })).toBe(text);
  });

  it('has the 118 translated messages', () => {
    expect(Object.values(m).filter((v) => typeof v === 'function')).toHaveLength(118);
  });
});
