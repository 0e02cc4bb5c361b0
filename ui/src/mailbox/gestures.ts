// The wheel gestures of the list as plain decisions: swiping a row and
// pulling the list down to refresh (the components keep the timers).

import { PULL_MAX, PULL_TRIGGER } from '../lib/pull.ts';

/** Quiet time after the last wheel event that ends a gesture. */
export const GESTURE_MS = 150;
/** Share of the row's width a swipe must cover to act. */
export const SWIPE_SHARE = 0.3;

/** The action a finished swipe runs: right archives, left trashes, swapped by "swipe:left". */
export function swipeAction(offset: number, width: number, swap: boolean): 'archive' | 'trash' | null {
  if (width <= 0 || Math.abs(offset) < SWIPE_SHARE * width) return null;
  return (offset > 0) !== swap ? 'archive' : 'trash';
}

/** A wheel event that moves a row rather than scrolling the list. */
export const isSwipe = (deltaX: number, deltaY: number) => Math.abs(deltaX) > Math.abs(deltaY);

export type PullStep =
  | { kind: 'pull'; distance: number } // consumed: the list does not scroll
  | { kind: 'reset' } // scrolled down: a started pull goes back to 0
  | { kind: 'ignore' };

/** One wheel event on the list while a pull is possible or not. */
export function pullStep(distance: number, scrollTop: number, deltaX: number, deltaY: number, enabled: boolean): PullStep {
  if (scrollTop > 1) return distance !== 0 ? { kind: 'reset' } : { kind: 'ignore' };
  if (!enabled || Math.abs(deltaY) <= Math.abs(deltaX) || deltaY >= 0) return { kind: 'ignore' };
  return { kind: 'pull', distance: Math.min(PULL_MAX, distance - deltaY) };
}

/** Whether a pull let go at this distance refreshes. */
export const pullRefreshes = (distance: number) => distance >= PULL_TRIGGER;
