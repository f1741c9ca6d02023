// The documents page's rules as plain functions: which files are accepted (by
// size, name, type and content), where a document is stored, which storage
// failures are worth another attempt, and how a failure is described to the
// applicant.

export const MAX_FILE_BYTES = 5 * 1024 * 1024;
export const ACCEPTED_EXTENSIONS = ['.pdf', '.png', '.jpeg', '.jpg'] as const;
export type DocumentExtension = (typeof ACCEPTED_EXTENSIONS)[number];
export const CONTENT_TYPES: Record<DocumentExtension, string> = {
  '.pdf': 'application/pdf',
  '.png': 'image/png',
  '.jpeg': 'image/jpeg',
  '.jpg': 'image/jpeg'
};
/** File types accepted whatever the extension says. */
const LOOSE_TYPES = ['', 'application/octet-stream', 'image/jpg'];
export const UPLOAD_ATTEMPTS = 3;
export const RETRY_STEP_MS = 300;
export const PART_SIZE = 10 * 1024 * 1024;
export const PARTS_IN_FLIGHT = 1;
export const FILE_PICKER_ACCEPT =
  '.pdf,.png,.jpg,.jpeg,.JPG,.JPEG,.PNG,.PDF,application/pdf,image/png,image/jpeg';

export type FileCheck =
  | { ok: true; extension: DocumentExtension; contentType: string }
  | { ok: false; reason: 'empty' | 'too_large' | 'type_not_allowed' };

/**
 * Checks a chosen file: size first (an empty file is no document, and once
 * stored it could never be replaced from the page), then the name's
 * extension, then its type.
 */
export function checkFile(file: { name: string; size: number; type: string }): FileCheck {
  if (file.size === 0) return { ok: false, reason: 'empty' };
  if (file.size > MAX_FILE_BYTES) return { ok: false, reason: 'too_large' };
  const name = file.name.toLowerCase();
  const extension = ACCEPTED_EXTENSIONS.find((ext) => name.endsWith(ext));
  if (!extension) return { ok: false, reason: 'type_not_allowed' };
  const type = (file.type ?? '').toLowerCase().trim();
  const contentType = CONTENT_TYPES[extension];
  if (!LOOSE_TYPES.includes(type) && type !== contentType) return { ok: false, reason: 'type_not_allowed' };
  return { ok: true, extension, contentType };
}

export type DocumentKind = 'PDF' | 'PNG' | 'JPEG';

/** What a file of each accepted kind starts with; the kind of a file is decided by these alone. */
const SIGNATURES: { kind: DocumentKind; bytes: number[] }[] = [
  { kind: 'PDF', bytes: [0x25, 0x50, 0x44, 0x46, 0x2d] }, // "%PDF-"
  { kind: 'PNG', bytes: [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a] },
  { kind: 'JPEG', bytes: [0xff, 0xd8, 0xff] }
];
/** How many of a file's first bytes decide its kind. */
export const SIGNATURE_BYTES = Math.max(...SIGNATURES.map((s) => s.bytes.length));

const KIND_OF_EXTENSION: Record<DocumentExtension, DocumentKind> = {
  '.pdf': 'PDF',
  '.png': 'PNG',
  '.jpeg': 'JPEG',
  '.jpg': 'JPEG'
};

/** The accepted kind whose signature `head` (a file's first bytes) starts with; null for any other content. */
export function contentKind(head: Uint8Array): DocumentKind | null {
  const match = SIGNATURES.find((s) => s.bytes.length <= head.length && s.bytes.every((b, i) => head[i] === b));
  return match?.kind ?? null;
}

export type ContentCheck =
  | { ok: true }
  | { ok: false; reason: 'content_unrecognised' }
  | { ok: false; reason: 'content_mismatch'; actual: DocumentKind; expected: DocumentKind };

/**
 * Checks a file that passed `checkFile` by its content: it must be one of the
 * accepted kinds, and the kind its name (and so its stored type) says. A name
 * and a type are only claims; a program renamed "programa.pdf" is refused here.
 */
export function checkContent(extension: DocumentExtension, head: Uint8Array): ContentCheck {
  const actual = contentKind(head);
  if (actual === null) return { ok: false, reason: 'content_unrecognised' };
  const expected = KIND_OF_EXTENSION[extension];
  return actual === expected ? { ok: true } : { ok: false, reason: 'content_mismatch', actual, expected };
}

/** A file's first bytes, as many as decide its kind. */
export async function readHead(file: Blob): Promise<Uint8Array> {
  return new Uint8Array(await file.slice(0, SIGNATURE_BYTES).arrayBuffer());
}

/** The document's name in its object key: trimmed, spaces as "_", lower case. */
export function documentFileName(nombre: string): string {
  return nombre.trim().replace(/ /g, '_').toLowerCase();
}

export interface DocumentKeyParts {
  idInstitucion: string;
  idAplicacion: string;
  identityId: string;
  nombre: string;
}

/** The object key of a document without its extension; fails without an identity id. */
export function documentKeyBase(p: DocumentKeyParts): string {
  if (!p.identityId) throw new Error('missing_identity_id');
  return `${p.idInstitucion}/${p.idAplicacion}/${p.identityId}/files/${documentFileName(p.nombre)}`;
}

export interface StorageErrorFacts {
  message?: string;
  name?: string;
  code?: string;
  statusCode?: number;
}

/** The name, code, HTTP status and message of a storage failure, as far as it has them. */
export function storageErrorFacts(error: unknown): StorageErrorFacts {
  if (typeof error !== 'object' || error === null) return { message: typeof error === 'string' ? error : undefined };
  const e = error as {
    message?: unknown;
    name?: unknown;
    code?: unknown;
    Code?: unknown;
    statusCode?: unknown;
    $metadata?: { httpStatusCode?: unknown };
  };
  const text = (v: unknown) => (typeof v === 'string' && v !== '' ? v : undefined);
  const status = e.$metadata?.httpStatusCode ?? e.statusCode;
  return {
    message: text(e.message),
    name: text(e.name),
    code: text(e.Code) ?? text(e.code),
    statusCode: typeof status === 'number' ? status : undefined
  };
}

const AUTH_MARKERS = ['unauthorized', 'accessdenied', 'credential', 'expiredtoken', 'tokenrefreshrequired'];

/**
 * A failure that new credentials may mend: HTTP 401, or a code naming an
 * authorisation problem. The storage SDK puts the service's code in the
 * error's name when it has no separate code.
 */
export function isAuthError(error: unknown): boolean {
  const facts = storageErrorFacts(error);
  if (facts.statusCode === 401) return true;
  const code = (facts.code ?? facts.name ?? '').toLowerCase();
  return AUTH_MARKERS.some((marker) => code.includes(marker));
}

/** The toast's description: the distinct code, name and status, joined by " · "; undefined when none. */
export function errorDescription(error: unknown): string | undefined {
  const facts = storageErrorFacts(error);
  const parts: string[] = [];
  for (const value of [facts.code, facts.name, facts.statusCode === undefined ? undefined : String(facts.statusCode)]) {
    if (value !== undefined && !parts.includes(value)) parts.push(value);
  }
  return parts.length > 0 ? parts.join(' · ') : undefined;
}

/**
 * Runs `attempt` up to `attempts` times: an authorisation failure before the
 * last attempt waits `RETRY_STEP_MS` times the attempt's number and tries
 * again; any other failure ends at once.
 */
export async function withAuthRetry<T>(
  attempt: (n: number) => Promise<T>,
  sleep: (ms: number) => Promise<void>,
  attempts = UPLOAD_ATTEMPTS
): Promise<T> {
  for (let n = 1; ; n++) {
    try {
      return await attempt(n);
    } catch (error) {
      if (n >= attempts || !isAuthError(error)) throw error;
      await sleep(RETRY_STEP_MS * n);
    }
  }
}

/** The first accepted extension under which `exists` finds the document; a failed look counts as absent. */
export async function findStoredExtension(
  keyBase: string,
  exists: (key: string) => Promise<unknown>
): Promise<DocumentExtension | null> {
  for (const extension of ACCEPTED_EXTENSIONS) {
    try {
      await exists(keyBase + extension);
      return extension;
    } catch {
      // Not there (or not readable): the next extension.
    }
  }
  return null;
}
