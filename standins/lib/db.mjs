// The stand-ins' store: one SQLite file in the data dir holding the user pool, the identity pool's
// identities and every record of the GraphQL API, so answers, states and events can be inspected.
import crypto from 'node:crypto';
import path from 'node:path';
import Database from 'better-sqlite3';
import { seedDatabase } from './seed.mjs';

const SCHEMA = `
CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT);
CREATE TABLE IF NOT EXISTS users (
  username TEXT PRIMARY KEY, sub TEXT UNIQUE NOT NULL, password_hash TEXT NOT NULL,
  status TEXT NOT NULL, name TEXT, email TEXT, email_verified INTEGER, picture TEXT, created_at INTEGER);
CREATE TABLE IF NOT EXISTS refresh_tokens (
  token_hash TEXT PRIMARY KEY, username TEXT NOT NULL, origin_jti TEXT NOT NULL,
  issued_at INTEGER NOT NULL, expires_at INTEGER NOT NULL, revoked_at INTEGER);
CREATE TABLE IF NOT EXISTS identities (identity_id TEXT PRIMARY KEY, sub TEXT UNIQUE NOT NULL, created_at INTEGER);
CREATE TABLE IF NOT EXISTS institutions (id TEXT PRIMARY KEY, nombre TEXT, color TEXT, config TEXT);
CREATE TABLE IF NOT EXISTS applications (
  id TEXT PRIMARY KEY, id_institucion TEXT, nombre TEXT, activa INTEGER, estado TEXT, fecha_inicio TEXT, fecha_fin TEXT);
CREATE TABLE IF NOT EXISTS applicants (
  id TEXT PRIMARY KEY, id_aplicacion TEXT, id_persona TEXT, cognito_sub TEXT, login TEXT, id_estado TEXT, persona TEXT);
CREATE TABLE IF NOT EXISTS stages (
  id TEXT, id_aplicacion TEXT, nombre TEXT, descripcion TEXT, activa INTEGER, posicion INTEGER,
  PRIMARY KEY (id, id_aplicacion));
CREATE TABLE IF NOT EXISTS stage_completions (id_aplicante TEXT, id_etapa TEXT, at INTEGER, PRIMARY KEY (id_aplicante, id_etapa));
CREATE TABLE IF NOT EXISTS requirements (
  id TEXT PRIMARY KEY, id_aplicacion TEXT, id_etapa TEXT, nombre TEXT, activa INTEGER, instruccion TEXT,
  descripcion TEXT, detalle TEXT, posicion INTEGER);
CREATE TABLE IF NOT EXISTS requirement_completions (
  id INTEGER PRIMARY KEY AUTOINCREMENT, id_aplicante TEXT, id_requerimiento TEXT, cognito_sub TEXT, at INTEGER);
CREATE TABLE IF NOT EXISTS schedules (
  id TEXT PRIMARY KEY, id_aplicacion TEXT, fecha_inicio TEXT, fecha_fin TEXT, duration_s INTEGER, ends_at INTEGER);
CREATE TABLE IF NOT EXISTS entry_configs (id TEXT PRIMARY KEY, config TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS exams (
  id TEXT PRIMARY KEY, id_examen TEXT, nombre TEXT, id_horario TEXT, espacio_virtual TEXT, structure TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS applicant_exams (
  id TEXT PRIMARY KEY, id_aplicante TEXT, id_aplicacion TEXT, id_configuracion_examen TEXT,
  id_configuracion_ingreso TEXT, id_estado TEXT, posicion INTEGER);
CREATE TABLE IF NOT EXISTS questions (id TEXT PRIMARY KEY, detalle TEXT, pregunta TEXT);
CREATE TABLE IF NOT EXISTS answers (
  id INTEGER PRIMARY KEY AUTOINCREMENT, id_aplicante_examen TEXT, id_aplicacion TEXT, id_pregunta TEXT,
  id_estado TEXT, detalle TEXT, updated_at INTEGER, UNIQUE (id_aplicante_examen, id_pregunta));
CREATE TABLE IF NOT EXISTS answer_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT, cognito_sub TEXT, input TEXT, at INTEGER);
CREATE TABLE IF NOT EXISTS state_changes (
  id INTEGER PRIMARY KEY AUTOINCREMENT, mutation TEXT, id_aplicante_examen TEXT, id_estado TEXT, cognito_sub TEXT, at INTEGER);
CREATE TABLE IF NOT EXISTS connections (id TEXT PRIMARY KEY, id_aplicante_examen TEXT, cognito_sub TEXT, at INTEGER);
CREATE TABLE IF NOT EXISTS saved_identity_ids (
  id INTEGER PRIMARY KEY AUTOINCREMENT, cognito_sub TEXT, identity_id TEXT, at INTEGER);
CREATE TABLE IF NOT EXISTS active_sessions (id INTEGER PRIMARY KEY AUTOINCREMENT, cognito_sub TEXT, at INTEGER);
CREATE TABLE IF NOT EXISTS events_os (id INTEGER PRIMARY KEY AUTOINCREMENT, cognito_sub TEXT, input TEXT, at INTEGER);
CREATE TABLE IF NOT EXISTS events_ia (id INTEGER PRIMARY KEY AUTOINCREMENT, cognito_sub TEXT, input TEXT, at INTEGER);
CREATE TABLE IF NOT EXISTS remote_actions (
  id INTEGER PRIMARY KEY AUTOINCREMENT, cognito_sub TEXT, data TEXT, delivered INTEGER, at INTEGER);
CREATE TABLE IF NOT EXISTS graphql_requests (
  id INTEGER PRIMARY KEY AUTOINCREMENT, at INTEGER, transport TEXT, method TEXT, path TEXT,
  headers TEXT, body TEXT, operation_name TEXT, status INTEGER);
CREATE TABLE IF NOT EXISTS analytics_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT, at INTEGER, path TEXT, compression TEXT, content_type TEXT, event TEXT);
`;

/** Tables a tester may read whole through the admin endpoint (never user credentials). */
export const READABLE_TABLES = [
  'identities', 'institutions', 'applications', 'applicants', 'stages', 'stage_completions', 'requirements',
  'requirement_completions', 'schedules', 'entry_configs', 'exams', 'applicant_exams', 'questions', 'answers',
  'answer_log', 'state_changes', 'connections', 'saved_identity_ids', 'active_sessions', 'events_os', 'events_ia',
  'remote_actions',
];

export function hashSecret(secret) {
  const salt = crypto.randomBytes(16);
  const hash = crypto.scryptSync(secret, salt, 32);
  return `scrypt$${salt.toString('base64')}$${hash.toString('base64')}`;
}

export function checkSecret(secret, stored) {
  const [kind, salt, hash] = String(stored).split('$');
  if (kind !== 'scrypt' || !salt || !hash) return false;
  const expected = Buffer.from(hash, 'base64');
  const actual = crypto.scryptSync(String(secret), Buffer.from(salt, 'base64'), expected.length);
  return crypto.timingSafeEqual(expected, actual);
}

export function tokenHash(token) {
  return crypto.createHash('sha256').update(String(token)).digest('hex');
}

/** Opens (and on first use creates and seeds) the store in `dataDir`. */
export function openDatabase(dataDir) {
  const db = new Database(path.join(dataDir, 'standins.sqlite'));
  db.pragma('journal_mode = WAL');
  db.pragma('busy_timeout = 5000');
  db.exec(SCHEMA);
  const seeded = db.prepare("SELECT value FROM meta WHERE key = 'seeded'").get();
  if (!seeded) {
    db.transaction(() => {
      seedDatabase(db, hashSecret);
      db.prepare("INSERT INTO meta (key, value) VALUES ('seeded', ?)").run(new Date().toISOString());
    })();
  }
  // Schedules with a duration restart at every start, so the seeded exams are always in time.
  const now = Math.floor(Date.now() / 1000);
  db.prepare('UPDATE schedules SET ends_at = ? + duration_s WHERE duration_s IS NOT NULL').run(now);
  return db;
}
