import { describe, expect, test } from 'vitest';
import {
  cardFooter,
  fatalReasonText,
  formatRemaining,
  oneAtATime,
  timerLevel,
  uploadPercent,
  formatBytes,
  formatRate,
  watermarkText,
  type CardState
} from './logic';

const blocking = { programas: { bloqueoProgramas: true, programasBloqueados: [] } };
const open = { programas: { bloqueoProgramas: false } };

describe('cardFooter', () => {
  const card = (over: Partial<CardState>): CardState => ({
    idEstado: '1',
    startable: true,
    inTime: true,
    configuration: open,
    configurationFailed: false,
    ...over
  });
  test.each([
    ['finished by the applicant, in time', card({ idEstado: '4', startable: false }), 'finished'],
    ['finished by the system, out of time', card({ idEstado: '5', startable: false, inTime: false }), 'finished'],
    ['blocked by the supervisor', card({ idEstado: '3', startable: false }), 'blocked'],
    ['an unknown state', card({ idEstado: '9', startable: false }), 'none'],
    ['registered, no time left', card({ inTime: false }), 'outOfSchedule'],
    ['in the exam, time left', card({ idEstado: '2' }), 'start'],
    // An exam never starts without its configuration: the start waits for it.
    ['time left, configuration not yet here', card({ configuration: null }), 'configurationPending'],
    ['time left, configuration request failed', card({ configuration: null, configurationFailed: true }), 'configurationFailed'],
    ['out of time, configuration request failed', card({ configuration: null, configurationFailed: true, inTime: false }), 'outOfSchedule'],
    ['finished, configuration request failed', card({ idEstado: '4', startable: false, configuration: null, configurationFailed: true }), 'finished'],
    ['configuration without programs', card({ configuration: {} }), 'start'],
    ['configuration that blocks nothing', card({ configuration: open }), 'start'],
    ['configuration that blocks programs (empty list)', card({ configuration: blocking }), 'startWithPreflight'],
    ['blocking configuration but out of time', card({ configuration: blocking, inTime: false }), 'outOfSchedule']
  ])('%s', (_, state, expected) => {
    expect(cardFooter(state)).toBe(expected);
  });
});

test.each([
  [3725, '01:02:05'],
  [360000, '100:00:00'],
  [-5, '00:00:00'],
  [0, '00:00:00'],
  [59, '00:00:59']
])('formatRemaining(%d) = %s', (seconds, text) => {
  expect(formatRemaining(seconds)).toBe(text);
});

test.each([
  [0, 'red'],
  [299, 'red'],
  [300, 'yellow'],
  [899, 'yellow'],
  [900, 'green']
])('timerLevel(%d) = %s', (seconds, level) => {
  expect(timerLevel(seconds)).toBe(level);
});

test('a 1920 by 1080 window gets 18 lines of 8 copies', () => {
  const lines = watermarkText('9001', 1920, 1080).split('\n');
  expect(lines).toHaveLength(18);
  for (const line of lines) expect(line.split('    ')).toEqual(Array(8).fill('ID: 9001'));
});

test.each([
  [3, 1, '75.00%'],
  [0, 0, ''],
  [0, 2, '0.00%'],
  [2, 1, '66.67%'],
  [5, 0, '100.00%']
])('uploadPercent(%d done, %d pending) = "%s"', (done, pending, text) => {
  expect(uploadPercent(done, pending)).toBe(text);
});

test.each([
  ['webm_header_not_found', 'No se pudo extraer la metadata inicial de la cámara desde el flujo de grabación.'],
  ['metadata_lost_during_flush', 'La metadata de la grabación se perdió durante la transmisión.'],
  ['unsupported_media_format', 'El navegador devolvió un formato de grabación no soportado para procesar chunks.'],
  ['metadata_missing', 'No fue posible procesar la metadata de la grabación.'],
  ['something else', 'No fue posible procesar la metadata de la grabación.']
])('fatal reason %s', (reason, text) => {
  expect(fatalReasonText(reason)).toBe(text);
});

describe('starting an exam', () => {
  test('a double click on "Iniciar examen" starts it once; after the navigation it can start again', async () => {
    const started: string[] = [];
    let arrive!: () => void;
    const start = oneAtATime(async (id: string) => {
      started.push(id);
      await new Promise<void>((r) => (arrive = r));
    });
    const first = start('9001');
    void start('9001');
    expect(started).toEqual(['9001']);
    arrive();
    await first;
    void start('9002');
    expect(started).toEqual(['9001', '9002']);
  });
});

test.each([
  [0, '0 B'],
  [999, '999 B'],
  [1000, '1.00 kB'],
  [45_200, '45.2 kB'],
  [12_345_678, '12.3 MB'],
  [2_147_483_648, '2.15 GB'],
  [-5, '0 B']
])('formatBytes(%d) = "%s"', (bytes, text) => expect(formatBytes(bytes)).toBe(text));

test('formatRate is bytes a second', () => expect(formatRate(45_200)).toBe('45.2 kB/s'));
