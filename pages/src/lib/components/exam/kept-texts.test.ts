// Every text of the exam page that tells the applicant something is kept on this computer, with
// what is on disk: it says "kept" only when it is, and otherwise that the program must stay open.
import { describe, expect, it } from 'vitest';
import {
  answersPendingLeaveText,
  completedText,
  diskNoticeText,
  finishWaitingText,
  offersLeavingUploads,
  uploadsStalledText
} from './kept-texts';

const KEPT = /Se conservan en este equipo|se guardan en esta computadora|Se enviará de nuevo automáticamente/;
const UNSAFE = /no cierre el programa/i;

describe('what the exam page says is kept on this computer', () => {
  // [place, on disk, the text]
  const table: [string, boolean, string | null][] = [
    ['time-out and blocked dialogs: answers on disk', true, answersPendingLeaveText(true)],
    ['time-out and blocked dialogs: answers in memory only', false, answersPendingLeaveText(false)],
    ['upload dialog, nothing stored for a while: recordings on disk', true, uploadsStalledText(0)],
    ['upload dialog, nothing stored for a while: 2 recordings in memory only', false, uploadsStalledText(2)],
    ['completion dialog: end state kept on disk', true, completedText(0, 'kept')],
    ['completion dialog: end state in memory only', false, completedText(0, 'memory')],
    ['completion dialog with rejected files: end state kept on disk', true, finishWaitingText('kept')],
    ['completion dialog with rejected files: end state in memory only', false, finishWaitingText('memory')],
    ['disk notice: answers in memory only', false, diskNoticeText(false, true)],
    ['disk notice: answers and recordings in memory only', false, diskNoticeText(true, true)],
    ['disk notice: recordings in memory only', false, diskNoticeText(true, false)]
  ];
  it.each(table)('%s', (_place, onDisk, text) => {
    expect(text).not.toBeNull();
    expect(KEPT.test(text!)).toBe(onDisk);
    expect(UNSAFE.test(text!)).toBe(!onDisk);
  });

  it('says nothing of keeping once everything is recorded, and offers to leave the uploads only with every recording on disk', () => {
    expect(completedText(0, 'recorded')).toBe('Su Aplicación se ha subido y se ha finalizado exitosamente');
    expect(finishWaitingText('recorded')).toBeNull();
    expect(diskNoticeText(false, false)).toBeNull();
    expect([offersLeavingUploads(true, 0), offersLeavingUploads(true, 1), offersLeavingUploads(false, 0)]).toEqual([true, false, false]);
  });
});
