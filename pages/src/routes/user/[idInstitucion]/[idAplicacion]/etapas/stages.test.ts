import { expect, test } from 'vitest';
import { stageTarget, withDeviceCheck } from './stages';

const stages = [
  { id: '2', nombre: 'Sistema', descripcion: 'd', completada: true },
  { id: '1', nombre: 'Documentos', descripcion: 'd', completada: true },
  { id: '3', nombre: 'Otra', descripcion: 'd', completada: false }
];

test.each([true, false])('stage "2" follows the stored device check (%s); the others keep the server', (done) => {
  const shown = withDeviceCheck(stages, done);
  expect(shown.map((s) => s.completada)).toEqual([done, true, false]);
  expect(stages[0].completada).toBe(true);
  expect(shown[1]).not.toBe(stages[1]);
});

test.each([
  ['2', 'systemCheck'],
  ['1', 'documents'],
  ['3', null]
])('stage %s leads to %s', (id, target) => expect(stageTarget(id)).toBe(target));
