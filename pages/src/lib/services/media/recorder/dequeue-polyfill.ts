// WebCodecs encoders and decoders got their "dequeue" event in Chromium 106; the window's
// engine is older, and the muxer waits for that event once a few frames are queued. This gives
// the four coder classes the event (fired whenever their queue is seen to shrink) where the
// engine lacks it, and does nothing elsewhere. It must run before any coder is made.

type Coder = { encodeQueueSize?: number; decodeQueueSize?: number; state?: string };
type CoderClass = { prototype: object; new (init: Record<string, unknown>): Coder };

const POLL_MS = 5;

function queueSize(coder: Coder): number {
  return coder.encodeQueueSize ?? coder.decodeQueueSize ?? 0;
}

function patch(scope: Record<string, unknown>, name: string): boolean {
  const found = scope[name] as CoderClass | undefined;
  if (typeof found !== 'function') return false;
  const Original: CoderClass = found;
  const proto = Original.prototype as Record<string, unknown>;
  if (typeof proto.addEventListener === 'function' && 'ondequeue' in proto) return false;

  const targets = new WeakMap<object, EventTarget>();
  const handlers = new WeakMap<object, ((event: Event) => void) | null>();

  class WithDequeue extends (Original as unknown as new (init: Record<string, unknown>) => Coder) {
    private lastSize = 0;
    private listeners = 0;
    private timer: ReturnType<typeof setTimeout> | undefined;

    constructor(init: Record<string, unknown>) {
      const wrap = (key: string) => {
        const callback = init?.[key];
        if (typeof callback !== 'function') return callback;
        return (...args: unknown[]) => {
          try {
            return (callback as (...a: unknown[]) => unknown)(...args);
          } finally {
            // Each output or error means the queue has moved.
            self?.check();
          }
        };
      };
      let self: WithDequeue | undefined;
      super({ ...init, output: wrap('output'), error: wrap('error') });
      self = this;
      targets.set(this, new EventTarget());
    }

    encode(...args: unknown[]): void {
      (Original.prototype as unknown as { encode: (...a: unknown[]) => void }).encode.apply(this, args);
      this.lastSize = Math.max(this.lastSize, queueSize(this));
    }

    decode(...args: unknown[]): void {
      (Original.prototype as unknown as { decode: (...a: unknown[]) => void }).decode.apply(this, args);
      this.lastSize = Math.max(this.lastSize, queueSize(this));
    }

    check(): void {
      const size = queueSize(this);
      if (size < this.lastSize) targets.get(this)?.dispatchEvent(new Event('dequeue'));
      this.lastSize = size;
    }

    private poll(): void {
      if (this.timer !== undefined) return;
      const tick = () => {
        this.timer = undefined;
        this.check();
        if (this.listeners > 0 && this.state !== 'closed') this.timer = setTimeout(tick, POLL_MS);
      };
      this.timer = setTimeout(tick, POLL_MS);
    }

    addEventListener(type: string, listener: EventListenerOrEventListenerObject | null, options?: AddEventListenerOptions | boolean): void {
      if (!listener) return;
      const target = targets.get(this);
      if (!target) return;
      if (type === 'dequeue') {
        this.listeners++;
        const once = typeof options === 'object' && options?.once;
        if (once) {
          const inner = listener;
          const wrapped = (event: Event) => {
            this.listeners = Math.max(0, this.listeners - 1);
            if (typeof inner === 'function') inner.call(this, event);
            else inner.handleEvent(event);
          };
          target.addEventListener(type, wrapped, options);
          this.poll();
          return;
        }
        this.poll();
      }
      target.addEventListener(type, listener, options);
    }

    removeEventListener(type: string, listener: EventListenerOrEventListenerObject | null, options?: EventListenerOptions | boolean): void {
      if (type === 'dequeue' && listener) this.listeners = Math.max(0, this.listeners - 1);
      targets.get(this)?.removeEventListener(type, listener, options);
    }

    dispatchEvent(event: Event): boolean {
      return targets.get(this)?.dispatchEvent(event) ?? true;
    }

    get ondequeue(): ((event: Event) => void) | null {
      return handlers.get(this) ?? null;
    }

    set ondequeue(handler: ((event: Event) => void) | null) {
      const previous = handlers.get(this);
      if (previous) this.removeEventListener('dequeue', previous);
      handlers.set(this, handler);
      if (handler) this.addEventListener('dequeue', handler);
    }
  }

  // Keep only the queueing method this class really has.
  for (const method of ['encode', 'decode']) {
    if (typeof proto[method] !== 'function') delete (WithDequeue.prototype as unknown as Record<string, unknown>)[method];
  }
  Object.defineProperty(WithDequeue, 'name', { value: name });
  scope[name] = WithDequeue;
  return true;
}

/** Installs the event where missing; answers the class names that were patched. */
export function installDequeuePolyfill(scope: Record<string, unknown> = globalThis as unknown as Record<string, unknown>): string[] {
  return ['VideoEncoder', 'VideoDecoder', 'AudioEncoder', 'AudioDecoder'].filter((name) => patch(scope, name));
}

installDequeuePolyfill();
