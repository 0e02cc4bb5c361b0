// The stale-answer guard: an answer may change what the page shows only
// while it is still the answer to the page's current request.

import type { LaneToken, Lanes } from './lanes.ts';

/** What the guard reads: the page's lanes and which account is current. */
export interface RequestScope<L extends string> {
  readonly lanes: Lanes<L>;
  /** The account is the current one and no switch to another is pending. */
  accountCurrent(account: string | null): boolean;
}

export interface Request<L extends string> {
  /** The account the request was made for. */
  account: string;
  /** The request's lane token: a newer request on its lane makes the answer stale. */
  token?: LaneToken<L>;
  /** The key the token must still carry, read at each check (the view shown now). */
  key?: () => string;
  /** Whatever else the answer needs to be still true (the thread still selected…). */
  also?: () => boolean;
}

/** The guard of one request: asked after every await, before its answer changes anything. */
export function stillCurrent<L extends string>(scope: RequestScope<L>, r: Request<L>): () => boolean {
  return () => (r.token === undefined || scope.lanes.current(r.token, r.key?.())) &&
    scope.accountCurrent(r.account) && (r.also === undefined || r.also());
}
