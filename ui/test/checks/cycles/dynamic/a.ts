export interface X { n: number }
export function load(): Promise<unknown> { return import('./b.ts'); }
