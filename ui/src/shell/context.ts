// The page context for the views.

import { createContext } from 'preact';
import { useContext } from 'preact/hooks';
import type { Page } from '../state/page.ts';

export const PageContext = createContext<Page | null>(null);

export function usePage(): Page {
  const p = useContext(PageContext);
  if (!p) throw new Error('no page');
  return p;
}
