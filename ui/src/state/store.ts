// A tiny observable holder of the page state, a record of slices.

/** A change to some slices: each named slice takes the fields given, the rest stay. */
export type Patch<S> = { [K in keyof S]?: Partial<S[K]> };

export class Store<S extends { [K in keyof S]: object }> {
  private listeners = new Set<() => void>();
  constructor(private current: S) {}

  get state(): S { return this.current; }

  set(patch: Patch<S> | ((s: S) => Patch<S>)): void {
    const p = typeof patch === 'function' ? patch(this.current) : patch;
    const next = { ...this.current };
    for (const k in p) {
      const part = p[k];
      if (part) next[k] = { ...this.current[k], ...part };
    }
    this.current = next;
    for (const l of [...this.listeners]) l();
  }

  subscribe(l: () => void): () => void {
    this.listeners.add(l);
    return () => { this.listeners.delete(l); };
  }
}
