// A tiny observable holder of the page state, a record of slices.

/** A change to some slices: each named slice takes the fields given, the rest stay. */
export type Patch<S> = { [K in keyof S]?: Partial<S[K]> };

/** A change to the one slice `K`, given or computed from the whole state. */
export type SliceSet<S, K extends keyof S> = (patch: Partial<S[K]> | ((s: S) => Partial<S[K]>)) => void;

/** Read-only all the way down: the records, lists, maps and sets a value holds too. */
export type DeepReadonly<T> =
  T extends (...args: never[]) => unknown ? T
    : T extends ReadonlyMap<infer K, infer V> ? ReadonlyMap<DeepReadonly<K>, DeepReadonly<V>>
    : T extends ReadonlySet<infer V> ? ReadonlySet<DeepReadonly<V>>
    : T extends object ? { readonly [K in keyof T]: DeepReadonly<T[K]> }
    : T;

/** The state read-only all the way down: a write goes through the slice's actions. */
export type Frozen<S> = { readonly [K in keyof S]: DeepReadonly<S[K]> };

/** What the views and watchers see of a store: its state and its changes. */
export interface StoreView<S> {
  readonly state: Frozen<S>;
  subscribe(l: () => void): () => void;
}

function changes<T extends object>(slice: T, part: Partial<T>): boolean {
  for (const f in part) if (part[f] !== slice[f]) return true;
  return false;
}

/** The page's own store: its state is writable through set() alone, the views get it as a StoreView. */
export class Store<S extends { [K in keyof S]: object }> {
  private listeners = new Set<() => void>();
  private batching = 0;
  private unseen = false;
  constructor(private current: S) {}

  get state(): S { return this.current; }

  set(patch: Patch<S> | ((s: S) => Patch<S>)): void {
    const p = typeof patch === 'function' ? patch(this.current) : patch;
    const next = { ...this.current };
    for (const k in p) {
      const part = p[k];
      // A slice whose fields all stay keeps its object: what reads only it
      // need not render again.
      if (part && changes(this.current[k], part)) next[k] = { ...this.current[k], ...part };
    }
    this.current = next;
    if (this.batching > 0) this.unseen = true;
    else this.notify();
  }

  /** Runs changes of several slices as one: the listeners hear once, after the last. */
  batch(changes: () => void): void {
    this.batching++;
    try {
      changes();
    } finally {
      if (--this.batching === 0 && this.unseen) {
        this.unseen = false;
        this.notify();
      }
    }
  }

  subscribe(l: () => void): () => void {
    this.listeners.add(l);
    return () => { this.listeners.delete(l); };
  }

  private notify(): void {
    for (const l of [...this.listeners]) l();
  }
}
