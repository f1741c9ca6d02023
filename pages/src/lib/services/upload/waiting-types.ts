// What waits to be stored and the store that keeps it on disk, as the waiting store
// (waiting-store.ts) and its files (waiting-files.ts) both name them.
import type { Observable } from 'rxjs';
import type { ChunkPathType } from './keys';

export type WaitingKind = 'chunk' | 'picture' | 'snapshot';

/** A camera chunk's or screen picture's key, without the identity id (read when it is sent). */
export interface ChunkKeyPlan {
  orgId: string;
  appId: string;
  uuid: string;
  pathType: ChunkPathType;
  fileName: string;
}

/** One object waiting to be stored. */
export interface WaitingObject {
  /** Names the object apart from every other (a chunk's progress id, a snapshot's key). */
  id: string;
  /** The applicant's user id (the user-pool subject) who took it. */
  owner: string;
  kind: WaitingKind;
  /** The full key, when it was fixed at taking (snapshots). */
  key?: string;
  /** The key's parts, for chunks and pictures. */
  plan?: ChunkKeyPlan;
  /** The index, for ordering camera chunks and pictures. */
  index?: number;
  type: string;
  size: number;
  takenAt: number;
  body: Blob;
}

/** A detection event's record, waiting for the chunks it spans (ids of `WaitingObject`s). */
export interface WaitingEvent {
  id: string;
  owner: string;
  record: Record<string, unknown>;
  chunkIds: string[];
  takenAt: number;
}

export interface WaitingStore {
  /** Keeps the object; false when it stays in memory only (disk full or unavailable). */
  keep(object: WaitingObject): Promise<boolean>;
  /** The kept body (read from disk), or undefined when it is not kept. */
  load(id: string): Promise<Blob | undefined>;
  remove(id: string): Promise<void>;
  /** What `owner` left waiting, without bodies; oldest first. */
  list(owner: string): Promise<Omit<WaitingObject, 'body'>[]>;
  keepEvent(event: WaitingEvent): Promise<boolean>;
  removeEvent(id: string): Promise<void>;
  listEvents(owner: string): Promise<WaitingEvent[]>;
  /** Gives the disk's reserve back for something else the pages keep; new objects wait in memory. */
  makeRoom?(why: unknown): void;
  /** False while the disk is short of room (new objects wait in memory); absent: always room. */
  readonly roomChanges?: Observable<boolean>;
}
