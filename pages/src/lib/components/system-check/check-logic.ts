// The system check's judgements, as plain functions: the web engine's version
// from the user agent, the WebCodecs verdict per operating system, the
// completion rule, the device labels and the permission help pages.

export const TestStatus = {
  IN_PROGRESS: 0,
  SUCCED: 1,
  ERROR: 2
} as const;
export type TestStatus = (typeof TestStatus)[keyof typeof TestStatus];

export interface RuntimeEnvironment {
  osName: string;
  osVersion: string;
  webEngineName: string;
  webEngineVersion: string;
  webCodecsSupport: boolean;
}

export const INITIAL_ENVIRONMENT: RuntimeEnvironment = {
  osName: '-',
  osVersion: '-',
  webEngineName: '-',
  webEngineVersion: '-',
  webCodecsSupport: false
};

export interface CompatibilityVerdict {
  ok: boolean;
  /** A verdict that is not ok bars completion only when it is blocking. */
  blocking: boolean;
  label: string;
  detail: string;
}

const UNKNOWN = 'Unknown';
const MIN_WINDOWS_ENGINE = '94.0';
const MIN_MACOS = '26.1';

/**
 * The text after `marker` (up to the next white space when `word`), or undefined
 * when the marker is missing or nothing follows it.
 */
function after(ua: string, marker: string, word = true): string | undefined {
  const at = ua.toLowerCase().indexOf(marker.toLowerCase());
  if (at < 0) return undefined;
  const rest = ua.slice(at + marker.length);
  const found = word ? rest.split(/\s/)[0] : rest;
  return found === '' ? undefined : found;
}

/**
 * The web engine's version from the user-agent text, or "Unknown". On Linux it
 * is everything after "AppleWebKit/" (informative only there).
 */
export function engineVersion(userAgent: string): string {
  const ua = userAgent.toLowerCase();
  let found: string | undefined;
  if (ua.includes('mac os x')) found = after(userAgent, 'AppleWebKit/');
  else if (ua.includes('windows')) found = after(userAgent, 'Edg/');
  else if (ua.includes('linux')) found = after(userAgent, 'AppleWebKit/', false);
  return found ?? UNKNOWN;
}

/** True when the context has all three WebCodecs classes the recorder uses. */
export function hasWebCodecs(target: object = globalThis): boolean {
  const t = target as Record<string, unknown>;
  return (
    typeof t.VideoEncoder !== 'undefined' &&
    typeof t.AudioEncoder !== 'undefined' &&
    typeof t.EncodedVideoChunk !== 'undefined'
  );
}

/** The numbers of a version text: each "."-part's leading digits; parts without any are left out. */
export function versionNumbers(text: string): number[] {
  const numbers: number[] = [];
  for (const part of text.split('.')) {
    const digits = /^\d+/.exec(part);
    if (digits) numbers.push(parseInt(digits[0], 10));
  }
  return numbers;
}

/** Negative, zero or positive as `a` is below, equal to or above `b`; a missing number counts as 0. */
export function compareVersions(a: number[], b: number[]): number {
  for (let i = 0; i < Math.max(a.length, b.length); i++) {
    const d = (a[i] ?? 0) - (b[i] ?? 0);
    if (d !== 0) return d;
  }
  return 0;
}

function atLeast(version: string, minimum: string): boolean {
  const numbers = versionNumbers(version);
  return numbers.length > 0 && compareVersions(numbers, versionNumbers(minimum)) >= 0;
}

const minText = (minimum: string) => versionNumbers(minimum).join('.');

/** Whether the environment can run the recorder's WebCodecs pipeline, per operating system. */
export function compatibilityVerdict(env: RuntimeEnvironment): CompatibilityVerdict {
  const os = env.osName.toLowerCase();
  if (os.includes('darwin') || os.includes('mac')) {
    const ok = atLeast(env.osVersion, MIN_MACOS) && env.webCodecsSupport;
    return {
      ok,
      blocking: true,
      label: ok ? 'Compatible' : 'Incompatible',
      detail: ok
        ? 'macOS cumple con la version minima para WebCodecs'
        : `macOS requiere ${minText(MIN_MACOS)} o superior y soporte WebCodecs`
    };
  }
  if (os.includes('win')) {
    const ok = atLeast(env.webEngineVersion, MIN_WINDOWS_ENGINE) && env.webCodecsSupport;
    return {
      ok,
      blocking: true,
      label: ok ? 'Compatible' : 'Incompatible',
      detail: ok
        ? 'Windows cumple con la version minima de motor web para WebCodecs'
        : `Windows requiere Edge/Chromium ${minText(MIN_WINDOWS_ENGINE)} o superior y soporte WebCodecs`
    };
  }
  return {
    ok: env.webCodecsSupport,
    blocking: false,
    label: env.webCodecsSupport ? 'Compatible' : 'Sin soporte detectado',
    detail: 'Informativo en esta plataforma'
  };
}

/** "Completar configuración" is enabled exactly when this holds. */
export function canComplete(camera: TestStatus, network: TestStatus, verdict: CompatibilityVerdict): boolean {
  return camera === TestStatus.SUCCED && network === TestStatus.SUCCED && (!verdict.blocking || verdict.ok);
}

/** The colour of the verdict's dot. */
export function verdictTone(verdict: CompatibilityVerdict): 'green' | 'red' | 'yellow' {
  if (verdict.ok) return 'green';
  return verdict.blocking ? 'red' : 'yellow';
}

/** A text counts as missing when it is empty. */
const present = (...values: Array<string | null | undefined>): string =>
  values.find((v) => typeof v === 'string' && v !== '') ?? UNKNOWN;

/** The environment from the shell's runtime facts. */
export function environmentFromShell(
  info: { osName?: string | null; os?: string | null; osVersion?: string | null; webEngineName?: string | null },
  webEngineVersion: string,
  webCodecsSupport: boolean
): RuntimeEnvironment {
  return {
    osName: present(info.osName, info.os),
    osVersion: present(info.osVersion),
    webEngineName: present(info.webEngineName),
    webEngineVersion,
    webCodecsSupport
  };
}

/** The environment outside the desktop shell, from the web view alone. */
export function environmentFromBrowser(
  platform: string,
  webEngineVersion: string,
  webCodecsSupport: boolean
): RuntimeEnvironment {
  return {
    osName: platform === '' ? UNKNOWN : platform,
    osVersion: UNKNOWN,
    webEngineName: 'Browser',
    webEngineVersion,
    webCodecsSupport
  };
}

/** The environment when the shell's runtime facts could not be read. */
export function unknownEnvironment(webEngineVersion: string, webCodecsSupport: boolean): RuntimeEnvironment {
  return { osName: UNKNOWN, osVersion: UNKNOWN, webEngineName: UNKNOWN, webEngineVersion, webCodecsSupport };
}

/** A device's label in the analytics report. */
export function analyticsLabels(devices: Array<{ label: string }>, kind: 'video' | 'audio'): string[] {
  return devices.map((d) => d.label || (kind === 'video' ? 'Unknown video device' : 'Unknown audio device'));
}

/** A microphone's label in its list. */
export const microphoneLabel = (device: { label: string }) => device.label || 'Default';

export interface HelpLinks {
  microphone: string;
  camera: string;
}

const WINDOWS_HELP = 'https://support.microsoft.com';
const MACOS_HELP = 'https://support.apple.com';

/** The operating-system vendor's help pages on camera and microphone permissions. */
export function helpLinks(platform: string | undefined | null): HelpLinks {
  if (platform === 'windows') {
    return {
      microphone: `${WINDOWS_HELP}/es-es/windows/activar-permisos-de-aplicaci%C3%B3n-para-el-micr%C3%B3fono-en-windows-94991183-f69d-b4cf-4679-c98ca45f577a`,
      camera: `${WINDOWS_HELP}/es-es/windows/administrar-permisos-de-aplicaci%C3%B3n-para-la-c%C3%A1mara-en-windows-87ebc757-1f87-7bbf-84b5-0686afb6ca6b`
    };
  }
  return {
    microphone: `${MACOS_HELP}/es-mx/guide/mac-help/mchla1b1e1fe/mac`,
    camera: `${MACOS_HELP}/es-es/guide/mac-help/mchlf88b936b/mac#:~:text=En%20los%20ajustes%20de%20%E2%80%9CPrivacidad,continuaci%C3%B3n%2C%20haz%20clic%20en%20C%C3%A1mara.`
  };
}
