// Every live recording-chunk uploader, so that signing out can wait until what each one holds is
// kept on disk (or stored). What is kept on disk waits for no sign-out: it is sent once the same
// applicant signs in again, in this run or the next. So a sign-out waits only for the objects
// whose write to the disk has not ended yet, and a few seconds at most.

export interface Drainable {
  waitForDrainAndFlush(): Promise<unknown>;
  /** Resolves once nothing it holds is still on its way to the disk (at most `boundMs`). */
  waitUntilKept(boundMs: number): Promise<void>;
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
 * in the store), or `boundMs` has passed. Objects still waiting in memory then (the disk is
 * short of room) are sent by their uploaders for as long as those live.
 */
export async function waitForAllUploadsToDrainAndFlush(boundMs = SIGN_OUT_WAIT_MS): Promise<void> {
  await Promise.all([...activeUploaders].map((u) => u.waitUntilKept(boundMs)));
}
