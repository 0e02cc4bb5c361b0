// Sizes: attachments in binary steps, storage in decimal steps.

export function attachmentSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1048576) return `${Math.round(bytes / 1024)} KB`;
  return `${(bytes / 1048576).toFixed(1)} MB`;
}

const numberJa = new Intl.NumberFormat('ja-JP', { maximumFractionDigits: 1 });

/** "未取得" when not measured or negative; else B, KB, MB or GB by steps of 1,000. */
export function storageSize(bytes: number | null | undefined): string {
  if (bytes === null || bytes === undefined || !Number.isFinite(bytes) || bytes < 0) return '未取得';
  const steps: [number, string][] = [[1e9, 'GB'], [1e6, 'MB'], [1e3, 'KB']];
  for (const [step, unit] of steps) if (bytes >= step) return `${numberJa.format(bytes / step)} ${unit}`;
  return `${numberJa.format(bytes)} B`;
}
