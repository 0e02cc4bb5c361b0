// A coalescing runner: a trigger during a run asks for exactly one more run,
// however many triggers arrive meanwhile.

export class CoalescingRunner {
  private running: Promise<void> | null = null;
  private again = false;

  constructor(private readonly task: () => Promise<void>) {}

  get active(): boolean { return this.running !== null; }

  trigger(): Promise<void> {
    if (this.running) {
      this.again = true;
      return this.running;
    }
    this.running = this.loop();
    return this.running;
  }

  private async loop(): Promise<void> {
    try {
      do {
        this.again = false;
        try { await this.task(); } catch (e) { console.error(e); }
      } while (this.again);
    } finally {
      this.running = null;
    }
  }
}
