// Only a type: erased when compiled, still an edge of the module order.
import type { A } from './a.ts';
export const c = (x: A): number => x.n;
