import type { D } from './d.ts';
export const c: D = 2;
