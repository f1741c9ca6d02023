// The recorder's event stream items.

export const RecorderEvent = {
  start: 0,
  stop: 1,
  paused: 2,
  error: 3,
  chunk: 4,
  resumed: 5,
  disposed: 6,
  /** A pipeline failed and recording goes on with a fresh one: not the end of the recording. */
  restarted: 7
} as const;
export type RecorderEvent = (typeof RecorderEvent)[keyof typeof RecorderEvent];

export interface RecorderEventRecord {
  event: RecorderEvent;
  /** Local date and time in the default locale format, taken at emission. */
  localTimestamp: string;
  /** `error` and `disposed`. */
  error?: string;
  /** `chunk`. */
  chunk?: Blob;
  /** `restarted`: the pipeline that records from now on. */
  pipeline?: 'webcodecs' | 'mediarecorder';
}
