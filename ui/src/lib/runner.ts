// A coalescing runner: a trigger during a run asks for exactly one more run,
// however many triggers arrive meanwhile. The task comes with each trigger
// (the one given last is the one run again), so a runner is made with its
// owner and holds none of the owner's code.

type Task = () => Promise<void>;

export class CoalescingRunner {
  private running: Promise<void> | null = null;
  private again: Task | null = null;

  get active(): boolean { return this.running !== null; }

  trigger(task: Task): Promise<void> {
    if (this.running) {
      this.again = task;
      return this.running;
    }
    this.running = this.loop(task);
    return this.running;
  }

  private async loop(task: Task): Promise<void> {
    try {
      for (let next: Task | null = task; next; next = this.again) {
        this.again = null;
        try { await next(); } catch (e) { console.error(e); }
      }
    } finally {
      this.running = null;
    }
  }
}
