// Hand-off of stored camera-chunk keys to whoever attaches them to detection events.
import { Subject, type Observable } from 'rxjs';

const keys = new Subject<string>();

/**
 * The full object key of every stored object whose file name contains "webm", in the order
 * the stores completed. No replay: a subscriber sees only keys stored after it subscribed.
 */
export const storedChunkKeys: Observable<string> = keys.asObservable();

export function handOffStoredChunkKey(key: string): void {
  keys.next(key);
}
