// What the user agent tells about the machine.

export function isMacUserAgent(ua: string): boolean {
  return /Macintosh|Mac OS X/.test(ua);
}

export function currentIsMac(): boolean {
  return typeof navigator !== 'undefined' && isMacUserAgent(navigator.userAgent);
}
