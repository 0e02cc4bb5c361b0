import { a as again } from './a.ts';
export const a = 1;
export const twice = again + a;
