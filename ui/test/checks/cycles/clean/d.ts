// import { a } from './a.ts';  (a comment, not an import)
export type D = number;
export const d: D = 1;
export const text = "import { a } from './a.ts'";
