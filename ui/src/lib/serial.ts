// A serial queue: jobs run strictly one after another; a failed job does not
// stop the chain.

export class SerialQueue {
  private tail: Promise<void> = Promise.resolve();
  private waiting = 0;

  run<T>(job: () => Promise<T> | T): Promise<T> {
    this.waiting++;
    const p = this.tail.then(job);
    this.tail = p.then(() => undefined, () => undefined).then(() => { this.waiting--; });
    return p;
  }

  get busy(): boolean { return this.waiting > 0; }

  /** Resolves once no job is queued or running. */
  async idle(): Promise<void> {
    while (this.waiting > 0) await this.tail;
  }
}
