// Pure rules of the exam list and the supervised exam page: what an exam card
// offers, the countdown's text and colour, the watermark text, the upload
// percentage and the fatal reason's message.
import * as m from '$lib/paraglide/messages';
import type { ConfiguracionAplicacion } from '$lib/services/data/types';

/** What the footer of an exam card shows. */
export type CardFooter =
  | 'finished'
  | 'blocked'
  | 'none'
  | 'outOfSchedule'
  | 'configurationPending'
  | 'configurationFailed'
  | 'startWithPreflight'
  | 'start';

export interface CardState {
  idEstado: string;
  startable: boolean;
  inTime: boolean;
  /** The exam's entry configuration; null until it has arrived. */
  configuration: ConfiguracionAplicacion | null;
  /** True when the configuration could not be had (request failed or answered nothing). */
  configurationFailed: boolean;
}

/** States "1" (registered) and "2" (in the exam) may be started. */
export function isStartable(idEstado: string | null | undefined): boolean {
  return idEstado === '1' || idEstado === '2';
}

/** True when the configuration closes and blocks programs before the exam. */
export function blocksPrograms(configuration: ConfiguracionAplicacion | null | undefined): boolean {
  return configuration?.programas?.bloqueoProgramas === true;
}

export function cardFooter(card: CardState): CardFooter {
  if (!card.startable) {
    if (card.idEstado === '4' || card.idEstado === '5') return 'finished';
    if (card.idEstado === '3') return 'blocked';
    return 'none';
  }
  if (!card.inTime) return 'outOfSchedule';
  // Without its configuration an exam would run with no supervision rules.
  if (!card.configuration) return card.configurationFailed ? 'configurationFailed' : 'configurationPending';
  return blocksPrograms(card.configuration) ? 'startWithPreflight' : 'start';
}

const two = (n: number) => String(n).padStart(2, '0');

/** Seconds as "HH:MM:SS" (hours may take more digits; negative values show as zero). */
export function formatRemaining(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  const hours = Math.floor(s / 3600);
  const minutes = Math.floor((s % 3600) / 60);
  return `${two(hours)}:${two(minutes)}:${two(s % 60)}`;
}

export type TimerLevel = 'red' | 'yellow' | 'green';

export function timerLevel(seconds: number): TimerLevel {
  if (seconds < 300) return 'red';
  if (seconds < 900) return 'yellow';
  return 'green';
}

/** The watermark: one line per 60 px of height, one copy of the id per 250 px of width. */
export function watermarkText(idAplicanteExamen: string, width: number, height: number): string {
  const lines = Math.ceil(height / 60);
  const copies = Math.ceil(width / 250);
  const line = Array.from({ length: Math.max(0, copies) }, () => `ID: ${idAplicanteExamen}`).join('    ');
  return Array.from({ length: Math.max(0, lines) }, () => line).join('\n');
}

/** "75.00%" for 3 done and 1 pending; empty when nothing was counted. Failed chunks do not count. */
export function uploadPercent(completedChunks: number, pendingChunks: number): string {
  const total = completedChunks + pendingChunks;
  if (total === 0) return '';
  return `${((completedChunks / total) * 100).toFixed(2)}%`;
}

/** A size in bytes for people: "850 kB", "12.3 MB", "1.25 GB" (decimal units). */
export function formatBytes(bytes: number): string {
  const units = ['B', 'kB', 'MB', 'GB', 'TB'];
  let value = Math.max(0, bytes);
  let unit = 0;
  while (value >= 1000 && unit < units.length - 1) {
    value /= 1000;
    unit++;
  }
  const digits = unit === 0 || value >= 100 ? 0 : value >= 10 ? 1 : 2;
  return `${value.toFixed(digits)} ${units[unit]}`;
}

/** A link's rate for people: "0 B/s", "45.2 kB/s". */
export function formatRate(bytesPerSecond: number): string {
  return `${formatBytes(bytesPerSecond)}/s`;
}

/** The message shown in the fatal dialog for a fatal event's reason. */
export function fatalReasonText(reason: string | null | undefined): string {
  switch (reason) {
    case 'webm_header_not_found':
      return m.recording_header_not_found();
    case 'metadata_lost_during_flush':
      return m.recording_metadata_lost();
    case 'unsupported_media_format':
      return m.recording_format_unsupported();
    default:
      return m.recording_metadata_unprocessable();
  }
}

/**
 * Wraps an action that leaves the page (starting an exam): while one run is
 * under way further calls do nothing, so a double click starts it once.
 */
export function oneAtATime<A extends unknown[]>(run: (...args: A) => Promise<unknown>): (...args: A) => Promise<void> {
  let running = false;
  return async (...args: A) => {
    if (running) return;
    running = true;
    try {
      await run(...args);
    } finally {
      running = false;
    }
  };
}
