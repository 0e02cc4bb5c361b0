// A tiny observable holder of the page state.

export class Store<S extends object> {
  private listeners = new Set<() => void>();
  constructor(private current: S) {}

  get state(): S { return this.current; }

  set(patch: Partial<S> | ((s: S) => Partial<S>)): void {
    const p = typeof patch === 'function' ? patch(this.current) : patch;
    this.current = { ...this.current, ...p };
    for (const l of [...this.listeners]) l();
  }

  subscribe(l: () => void): () => void {
    this.listeners.add(l);
    return () => { this.listeners.delete(l); };
  }
}
