import { b } from './b.ts';
export interface A { n: number }
export const a = b;
