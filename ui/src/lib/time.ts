// Times of list rows and message headers, and the Japanese date of quotes.

const two = (n: number) => String(n).padStart(2, '0');

/** "9:05" style today (two digits each), "3月7日" this year, "2023/03/07" otherwise; local time. */
export function formatListTime(ms: number, now: number = Date.now()): string {
  const d = new Date(ms);
  const n = new Date(now);
  if (d.getFullYear() === n.getFullYear() && d.getMonth() === n.getMonth() && d.getDate() === n.getDate()) {
    return `${two(d.getHours())}:${two(d.getMinutes())}`;
  }
  if (d.getFullYear() === n.getFullYear()) return `${d.getMonth() + 1}月${d.getDate()}日`;
  return `${String(d.getFullYear()).padStart(4, '0')}/${two(d.getMonth() + 1)}/${two(d.getDate())}`;
}

/** The Japanese locale's default date and time, e.g. 2024/3/7 9:05:03. */
export function japaneseDateTime(ms: number): string {
  return new Date(ms).toLocaleString('ja-JP');
}
