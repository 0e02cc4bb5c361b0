import { gone } from './missing.ts';
export const a = gone;
