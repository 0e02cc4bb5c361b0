// Geometry of pull-to-refresh.

export const PULL_MAX = 96;
export const PULL_TRIGGER = 64;
export const PULL_REST = 56;

export function pullOffset(distance: number, refreshing: boolean): number {
  if (refreshing) return PULL_REST;
  if (distance <= 0) return 0;
  const p = Math.min(1, distance / PULL_MAX);
  return Math.round(PULL_REST * (1 - (1 - p) ** 2));
}

export function pullIndicator(distance: number, refreshing: boolean) {
  const offset = pullOffset(distance, refreshing);
  return {
    offset,
    shift: offset / 2,
    opacity: Math.min(1, offset / 24),
    rotation: Math.min(180, (distance / PULL_TRIGGER) * 180),
    text: refreshing ? '同期しています…' : distance >= PULL_TRIGGER ? '離して更新' : '引き下げて更新',
  };
}
