// Request lanes: only the newest request of a lane may change what is shown.

export interface LaneToken<L extends string = string> { lane: L; gen: number; key: string }

export class Lanes<L extends string = string> {
  private gens = new Map<L, number>();

  /** Starts a request: the lane's generation moves on and the token carries it. */
  start(lane: L, key = ''): LaneToken<L> {
    const gen = (this.gens.get(lane) ?? 0) + 1;
    this.gens.set(lane, gen);
    return { lane, gen, key };
  }

  /** Makes every outstanding token of the lane stale. */
  cancel(lane: L): void {
    this.gens.set(lane, (this.gens.get(lane) ?? 0) + 1);
  }

  /** Current while no newer request started; when `key` is given it must equal the token's. */
  current(token: LaneToken<L>, key?: string): boolean {
    if ((this.gens.get(token.lane) ?? 0) !== token.gen) return false;
    return key === undefined || key === token.key;
  }
}
