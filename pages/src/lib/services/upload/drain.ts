// Every live recording-chunk uploader, so that logging out can wait until each
// one has drained its queues and flushed its last chunk before signing out.

export interface Drainable {
  waitForDrainAndFlush(): Promise<void>;
}

const live = new Set<Drainable>();

export function registerUploader(uploader: Drainable): () => void {
  live.add(uploader);
  return () => live.delete(uploader);
}

/** Resolves once every live uploader has drained and flushed. */
export async function waitForAllUploadsToDrainAndFlush(): Promise<void> {
  await Promise.all([...live].map((u) => u.waitForDrainAndFlush()));
}
