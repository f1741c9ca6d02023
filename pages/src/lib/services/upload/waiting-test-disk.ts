// The pages' disk for the unit tests of what waits: a waiting store in memory that says how much
// it holds, so that a test can tell it from the memory the uploaders hold.
import type { WaitingEvent, WaitingObject, WaitingStore } from './waiting-store';

/** The pages' disk, in memory: what it holds is not held by the uploaders. */
export class DiskStandIn implements WaitingStore {
  readonly objects = new Map<string, WaitingObject>();
  readonly events = new Map<string, WaitingEvent>();
  async keep(o: WaitingObject) {
    this.objects.set(o.id, o);
    return true;
  }
  async load(id: string) {
    return this.objects.get(id)?.body;
  }
  async remove(id: string) {
    this.objects.delete(id);
  }
  async list(owner: string) {
    return [...this.objects.values()].filter((o) => o.owner === owner);
  }
  async keepEvent(e: WaitingEvent) {
    this.events.set(e.id, e);
    return true;
  }
  async removeEvent(id: string) {
    this.events.delete(id);
  }
  async listEvents(owner: string) {
    return [...this.events.values()].filter((e) => e.owner === owner);
  }
  get bytes() {
    return [...this.objects.values()].reduce((sum, o) => sum + o.size, 0);
  }
}
