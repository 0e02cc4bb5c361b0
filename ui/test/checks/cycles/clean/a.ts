import 'preact';
import './a.css';
import { b } from './b.ts';
import { c } from './c.ts';
import { inner } from './dir';
export const a = b + c + inner;
