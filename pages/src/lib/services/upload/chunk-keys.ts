// Hand-off of camera chunks to whoever attaches them to detection events: when each object is
// taken (queued with its index, which fixes its place in time) and when it is stored (its key),
// or will never be stored.
import { Subject, type Observable } from 'rxjs';

const keys = new Subject<string>();

/**
 * The full object key of every stored object whose file name contains "webm", in the order
 * the stores completed. No replay: a subscriber sees only keys stored after it subscribed.
 */
export const storedChunkKeys: Observable<string> = keys.asObservable();

/**
 * One camera object's way: `taken` when it is queued (in recording order), then `stored` with
 * its key, or `lost` when it will never be stored (refused as malformed, or its uploader ended
 * and it was not kept), or `kept` when its uploader ended and it waits on disk for the next start,
 * which stores it under `key`. `id` tells the objects apart across uploaders.
 */
export type ChunkProgress =
  | { kind: 'taken'; id: string }
  | { kind: 'stored'; id: string; key: string }
  | { kind: 'kept'; id: string; key: string }
  | { kind: 'lost'; id: string };

const progress = new Subject<ChunkProgress>();

export const chunkProgress: Observable<ChunkProgress> = progress.asObservable();

export function handOffChunkProgress(p: ChunkProgress): void {
  progress.next(p);
  if (p.kind === 'stored') keys.next(p.key);
}
