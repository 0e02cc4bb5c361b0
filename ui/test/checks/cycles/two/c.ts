// Imports into the cycle without being part of it.
import { a } from './a.ts';
export const c = a;
