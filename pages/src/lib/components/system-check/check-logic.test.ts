import { describe, expect, test } from 'vitest';
import {
  analyticsLabels,
  canComplete,
  compareVersions,
  compatibilityVerdict,
  engineVersion,
  environmentFromBrowser,
  environmentFromShell,
  hasWebCodecs,
  helpLinks,
  microphoneLabel,
  TestStatus,
  verdictTone,
  versionNumbers,
  type RuntimeEnvironment
} from './check-logic';

const EDGE_93 =
  'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/93.0.4577.63 Safari/537.36 Edg/93.0.961.52';
const EDGE_120 =
  'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36 Edg/120.0.2210.91';
const MAC = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko)';
const LINUX =
  'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) QtWebEngine/6.4.2 Chrome/102.0.5005.177 Safari/537.36';

describe('engineVersion', () => {
  test.each([
    [EDGE_93, '93.0.961.52'],
    [EDGE_120, '120.0.2210.91'],
    [MAC, '605.1.15'],
    [LINUX, '537.36 (KHTML, like Gecko) QtWebEngine/6.4.2 Chrome/102.0.5005.177 Safari/537.36'],
    ['Mozilla/5.0 (Windows NT 10.0) Chrome/120', 'Unknown'],
    ['SomethingElse/1.0', 'Unknown'],
    ['mozilla/5.0 (windows nt 10.0) edg/99.1', '99.1']
  ])('%s → %s', (ua, version) => expect(engineVersion(ua)).toBe(version));
});

describe('versions', () => {
  test.each([
    ['94', [94]],
    ['94.0', [94, 0]],
    ['26.1beta.x.3', [26, 1, 3]],
    ['Unknown', []],
    ['', []]
  ])('versionNumbers(%j)', (text, numbers) => expect(versionNumbers(text)).toEqual(numbers));

  test.each([
    [[94], [94, 0], 0],
    [[93, 9], [94, 0], -1],
    [[120, 0, 1], [94, 0], 1],
    [[26, 0], [26, 1], -1]
  ])('compare %j with %j', (a, b, sign) => expect(Math.sign(compareVersions(a, b))).toBe(sign));
});

const env = (over: Partial<RuntimeEnvironment>): RuntimeEnvironment => ({
  osName: 'Linux',
  osVersion: '6.1',
  webEngineName: 'QtWebEngine',
  webEngineVersion: '537.36',
  webCodecsSupport: true,
  ...over
});

describe('compatibilityVerdict', () => {
  test.each([
    // name, environment, ok, blocking, label, tone
    ['Windows, Edge 93', env({ osName: 'Windows', webEngineVersion: '93.0.961.52' }), false, true, 'Incompatible', 'red'],
    ['Windows, Edge 120', env({ osName: 'Windows', webEngineVersion: '120.0.2210.91' }), true, true, 'Compatible', 'green'],
    ['Windows, 94 alone', env({ osName: 'Windows_NT', webEngineVersion: '94' }), true, true, 'Compatible', 'green'],
    ['Windows, Unknown', env({ osName: 'Windows', webEngineVersion: 'Unknown' }), false, true, 'Incompatible', 'red'],
    ['Windows, no WebCodecs', env({ osName: 'Windows', webEngineVersion: '120', webCodecsSupport: false }), false, true, 'Incompatible', 'red'],
    ['Darwin 26.0', env({ osName: 'Darwin', osVersion: '26.0' }), false, true, 'Incompatible', 'red'],
    ['Darwin 26.1', env({ osName: 'Darwin', osVersion: '26.1' }), true, true, 'Compatible', 'green'],
    ['MacIntel 27', env({ osName: 'MacIntel', osVersion: '27' }), true, true, 'Compatible', 'green'],
    ['macOS Unknown', env({ osName: 'macOS', osVersion: 'Unknown' }), false, true, 'Incompatible', 'red'],
    ['Linux with WebCodecs', env({}), true, false, 'Compatible', 'green'],
    ['Linux without WebCodecs', env({ webCodecsSupport: false }), false, false, 'Sin soporte detectado', 'yellow'],
    ['the starting "-"', env({ osName: '-', webCodecsSupport: false }), false, false, 'Sin soporte detectado', 'yellow']
  ])('%s', (_name, environment, ok, blocking, label, tone) => {
    const v = compatibilityVerdict(environment);
    expect({ ok: v.ok, blocking: v.blocking, label: v.label }).toEqual({ ok, blocking, label });
    expect(verdictTone(v)).toBe(tone);
  });

  test('details name the minimum versions', () => {
    expect(compatibilityVerdict(env({ osName: 'Windows', webEngineVersion: '93' })).detail).toBe(
      'Windows requiere Edge/Chromium 94.0 o superior y soporte WebCodecs'
    );
    expect(compatibilityVerdict(env({ osName: 'Windows', webEngineVersion: '95' })).detail).toBe(
      'Windows cumple con la version minima de motor web para WebCodecs'
    );
    expect(compatibilityVerdict(env({ osName: 'darwin', osVersion: '25' })).detail).toBe(
      'macOS requiere 26.1 o superior y soporte WebCodecs'
    );
    expect(compatibilityVerdict(env({ osName: 'darwin', osVersion: '26.1' })).detail).toBe(
      'macOS cumple con la version minima para WebCodecs'
    );
    expect(compatibilityVerdict(env({})).detail).toBe('Informativo en esta plataforma');
  });
});

describe('canComplete', () => {
  const blockingBad = compatibilityVerdict(env({ osName: 'Windows', webEngineVersion: '93' }));
  const informativeBad = compatibilityVerdict(env({ webCodecsSupport: false }));
  const good = compatibilityVerdict(env({}));
  test.each([
    [TestStatus.SUCCED, TestStatus.SUCCED, good, true],
    [TestStatus.SUCCED, TestStatus.SUCCED, informativeBad, true],
    [TestStatus.SUCCED, TestStatus.SUCCED, blockingBad, false],
    [TestStatus.IN_PROGRESS, TestStatus.SUCCED, good, false],
    [TestStatus.ERROR, TestStatus.SUCCED, good, false],
    [TestStatus.SUCCED, TestStatus.ERROR, good, false],
    [TestStatus.SUCCED, TestStatus.IN_PROGRESS, good, false]
  ])('camera %i, network %i', (camera, network, verdict, expected) =>
    expect(canComplete(camera, network, verdict)).toBe(expected)
  );
});

describe('environment', () => {
  test('from the shell: osName, else os; empty texts count as missing', () => {
    expect(environmentFromShell({ osName: 'Linux', osVersion: '6.1', webEngineName: 'QtWebEngine' }, 'v', true)).toEqual(
      { osName: 'Linux', osVersion: '6.1', webEngineName: 'QtWebEngine', webEngineVersion: 'v', webCodecsSupport: true }
    );
    expect(environmentFromShell({ osName: '', os: 'linux', osVersion: '', webEngineName: null }, 'v', false)).toEqual({
      osName: 'linux',
      osVersion: 'Unknown',
      webEngineName: 'Unknown',
      webEngineVersion: 'v',
      webCodecsSupport: false
    });
    expect(environmentFromShell({}, 'v', false).osName).toBe('Unknown');
  });

  test('outside the shell', () => {
    expect(environmentFromBrowser('', 'v', true)).toEqual({
      osName: 'Unknown',
      osVersion: 'Unknown',
      webEngineName: 'Browser',
      webEngineVersion: 'v',
      webCodecsSupport: true
    });
    expect(environmentFromBrowser('Linux x86_64', 'v', true).osName).toBe('Linux x86_64');
  });

  test('WebCodecs needs all three classes', () => {
    const all = { VideoEncoder: class {}, AudioEncoder: class {}, EncodedVideoChunk: class {} };
    expect(hasWebCodecs(all)).toBe(true);
    expect(hasWebCodecs({ ...all, AudioEncoder: undefined })).toBe(false);
    expect(hasWebCodecs({})).toBe(false);
  });
});

test('device labels', () => {
  expect(analyticsLabels([{ label: 'Cam' }, { label: '' }], 'video')).toEqual(['Cam', 'Unknown video device']);
  expect(analyticsLabels([{ label: '' }], 'audio')).toEqual(['Unknown audio device']);
  expect(microphoneLabel({ label: '' })).toBe('Default');
  expect(microphoneLabel({ label: 'Mic' })).toBe('Mic');
});

test('help pages by platform', () => {
  const win = helpLinks('windows');
  expect(win.microphone).toMatch(
    /^https:\/\/[^/]+\/es-es\/windows\/activar-permisos-de-aplicaci%C3%B3n-para-el-micr%C3%B3fono-en-windows-94991183-f69d-b4cf-4679-c98ca45f577a$/
  );
  expect(win.camera).toMatch(/^https:\/\/[^/]+\/es-es\/windows\/administrar-permisos-de-aplicaci%C3%B3n-para-la-c%C3%A1mara/);
  for (const other of ['linux', 'macos', undefined]) {
    const mac = helpLinks(other);
    expect(mac.microphone).toMatch(/^https:\/\/[^/]+\/es-mx\/guide\/mac-help\/mchla1b1e1fe\/mac$/);
    expect(mac.camera).toMatch(/^https:\/\/[^/]+\/es-es\/guide\/mac-help\/mchlf88b936b\/mac#:~:text=En%20los%20ajustes/);
  }
});
