// An import type with the extension left out.
export type T = import('./a').X;
