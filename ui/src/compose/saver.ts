// The pending-save table of the composers: the newest unsaved state of each
// draft with its timer, saves on the draft queue, and the flush.

import type { SerialQueue } from '../lib/serial.ts';

export interface SaverDeps<D> {
  queue: SerialQueue;
  save(d: D): Promise<void>;
  /** Discarded drafts or drafts being discarded are not saved. */
  skip(d: D): boolean;
  onTimedFailure(e: unknown): void;
  /** The saved state is still the newest one: the composer can say it is saved. */
  onSaved?(d: D): void;
  delayMs?: number;
}

export class PendingSaves<D extends { localId: string }> {
  private pending = new Map<string, D>();
  private timers = new Map<string, ReturnType<typeof setTimeout>>();

  constructor(private readonly deps: SaverDeps<D>) {}

  /** Records the newest state and (re)starts its timer. */
  schedule(d: D): void {
    this.cancel(d.localId);
    this.pending.set(d.localId, d);
    this.timers.set(d.localId, setTimeout(() => {
      this.timers.delete(d.localId);
      this.save(d.localId).catch((e) => this.deps.onTimedFailure(e));
    }, this.deps.delayMs ?? 1500));
  }

  cancel(localId: string): void {
    const t = this.timers.get(localId);
    if (t !== undefined) clearTimeout(t);
    this.timers.delete(localId);
  }

  drop(localId: string): void {
    this.cancel(localId);
    this.pending.delete(localId);
  }

  get(localId: string): D | undefined { return this.pending.get(localId); }
  has(localId: string): boolean { return this.pending.has(localId); }
  values(): D[] { return [...this.pending.values()]; }
  get size(): number { return this.pending.size; }

  /** Saves one pending draft now; the entry goes only when it still holds that very draft. */
  save(localId: string): Promise<void> {
    this.cancel(localId);
    const d = this.pending.get(localId);
    if (!d) return Promise.resolve();
    return this.deps.queue.run(async () => {
      if (this.deps.skip(d)) return false;
      await this.deps.save(d);
      return true;
    }).then((saved) => {
      if (this.pending.get(localId) !== d) return;
      this.pending.delete(localId);
      if (saved) this.deps.onSaved?.(d);
    });
  }

  /**
   * Saves until nothing is pending. A failed save stays pending, so the
   * flush ends with the first failure instead of trying it again for ever.
   */
  async flush(): Promise<void> {
    for (;;) {
      await this.deps.queue.idle();
      if (this.pending.size === 0) return;
      const results = await Promise.allSettled([...this.pending.keys()].map((id) => this.save(id)));
      const failed = results.find((r): r is PromiseRejectedResult => r.status === 'rejected');
      if (failed) throw failed.reason;
    }
  }

  clearTimers(): void {
    for (const t of this.timers.values()) clearTimeout(t);
    this.timers.clear();
  }
}
