// Every live recording-chunk uploader, so that logging out can wait until each
// one has drained its queues and flushed its last chunk before signing out.

export interface Drainable {
  waitForDrainAndFlush(): Promise<unknown>;
}

/** The uploaders made and not yet disposed. */
export const activeUploaders = new Set<Drainable>();

export function registerUploader(uploader: Drainable): () => void {
  activeUploaders.add(uploader);
  return () => activeUploaders.delete(uploader);
}

/** Resolves once every uploader live at the call has drained and flushed. */
export async function waitForAllUploadsToDrainAndFlush(): Promise<void> {
  await Promise.all([...activeUploaders].map((u) => u.waitForDrainAndFlush()));
}
