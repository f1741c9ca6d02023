// Test support (imported by tests only): the cloud stand-ins on free ports and
// a signed-in user's tokens. The stand-ins are plain JavaScript outside the
// pages, loaded by path so that type checking stays within the pages.
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

/** A localStorage-like store in memory: the one the sign-in falls back to. */
export { MemoryStore as MemoryStorage } from '$lib/services/auth/gated-storage';

const STANDINS = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../../../standins');

export interface Standins {
  endpoints: {
    region: string;
    graphql: { endpoint: string };
    admin: { endpoint: string };
  };
  close(): Promise<void>;
}

export const READY_USER = { username: 'aspirante.listo', password: 'Listo#2025' };

async function load<T>(relative: string): Promise<T> {
  return (await import(/* @vite-ignore */ pathToFileURL(path.join(STANDINS, relative)).href)) as T;
}

type User = { username: string; password: string };

/**
 * The stand-ins' own test helpers (standins/testing/helpers.mjs). Answers are
 * loosely typed: each test describes the part of the stand-ins it reads.
 */
export interface StandinsHelpers {
  /** Stand-ins on free ports in a fresh data dir; options as for startStandins. */
  startForTest(options?: Record<string, unknown>): Promise<any>;
  MemoryStorage: new () => Pick<Storage, 'getItem' | 'setItem' | 'removeItem' | 'clear'> & { items: Map<string, string> };
  READY: User;
  TEMPORARY: User;
  postJson(url: string, body: unknown, headers?: Record<string, string>): Promise<{ status: number; body: any; headers: Headers }>;
  getJson(url: string): Promise<any>;
  s3Fault(endpoints: unknown, mode: 'stall' | 'refuse', seconds: number): Promise<unknown>;
  /** Sets the object store's uplink rate when given one; answers it with the open connections and the bytes sent. */
  s3Link(endpoints: unknown, rateKbit?: number): Promise<{ rateKbit: number; connections: number; bytesReceived: number }>;
  clearS3Fault(endpoints: unknown): Promise<unknown>;
  signIn(
    endpoints: unknown,
    user: User
  ): Promise<{ AccessToken: string; IdToken: string; RefreshToken: string; ExpiresIn: number; TokenType: string }>;
  graphql(endpoints: unknown, token: string, operationName: string, query: string, variables?: unknown): Promise<{ status: number; body: any }>;
  /** One admin call: status and JSON body, never throws on an HTTP error. */
  adminRequest(endpoints: unknown, path: string, init?: { method?: string; body?: unknown }): Promise<{ status: number; ok: boolean; body: any }>;
  /** One admin call answering its JSON body; throws on an HTTP error. */
  admin(endpoints: unknown, path: string, method?: string, body?: unknown): Promise<any>;
}

/** Loads the stand-ins' test helpers (by path, so type checking stays within the pages). */
export function standinsHelpers(): Promise<StandinsHelpers> {
  return load<StandinsHelpers>('testing/helpers.mjs');
}

/** Starts the stand-ins and signs the ready applicant in. */
export async function startSignedIn(): Promise<{ standins: Standins; token: string; sub: string }> {
  const helpers = await standinsHelpers();
  const standins = await helpers.startForTest();
  const result = await helpers.signIn(standins.endpoints, READY_USER);
  const sub = JSON.parse(Buffer.from(result.IdToken.split('.')[1], 'base64url').toString()).sub as string;
  return { standins, token: result.AccessToken, sub };
}

/** Node 20 has no global WebSocket: the realtime link gets the stand-ins' client. */
export async function installWebSocket(): Promise<void> {
  const ws = await load<{ default: unknown }>('node_modules/ws/wrapper.mjs');
  (globalThis as { WebSocket?: unknown }).WebSocket ??= ws.default;
}

/** Calls the stand-ins' admin endpoint and answers its JSON. */
export async function adminCall(standins: Standins, route: string, method = 'GET', body?: unknown): Promise<unknown> {
  const helpers = await standinsHelpers();
  return (await helpers.adminRequest(standins.endpoints, route, { method, body })).body;
}
