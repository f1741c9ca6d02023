// Every live recording-chunk uploader, so that signing out can wait until what each one holds is
// kept on disk (or stored). What is kept on disk waits for no sign-out: it is sent once the same
// applicant signs in again, in this run or the next. So a sign-out waits only for the objects
// not yet on disk, a few seconds at most, and then ends the uploaders: nothing of the applicant's
// is sent once their session is over (under the next applicant's identity, say).

export interface Drainable {
  waitForDrainAndFlush(): Promise<unknown>;
  /** Resolves once nothing it holds is still on its way to the disk (at most `boundMs`). */
  waitUntilKept(boundMs: number): Promise<void>;
  /** The session it works for is over: it sends nothing more; what is kept stays on disk. */
  endWithSession(): void;
}

/** The longest a sign-out waits for what is not yet on disk. */
export const SIGN_OUT_WAIT_MS = 5000;

/** The uploaders made and not yet disposed. */
export const activeUploaders = new Set<Drainable>();

export function registerUploader(uploader: Drainable): () => void {
  activeUploaders.add(uploader);
  return () => activeUploaders.delete(uploader);
}

/**
 * What a sign-out waits for: every uploader live at the call has put what it holds on disk (or
 * in the store), or `boundMs` has passed. Then each one ends: what is kept on disk is sent at
 * the applicant's next sign-in; what still waited in memory only (the disk was short of room)
 * is reported as left behind.
 */
export async function waitForAllUploadsToDrainAndFlush(boundMs = SIGN_OUT_WAIT_MS): Promise<void> {
  const live = [...activeUploaders];
  await Promise.all(live.map((u) => u.waitUntilKept(boundMs)));
  for (const u of live) u.endWithSession();
}
