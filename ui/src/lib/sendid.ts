// The Message-ID the back end gives every message built from one draft: two
// 64-bit FNV-1a hashes of the local id's UTF-8 bytes, the second from the
// standard offset basis with its halves exchanged.

const PRIME = 0x100000001b3n;
const MASK = (1n << 64n) - 1n;
const BASIS = 0xcbf29ce484222325n;
const BASIS_SWAPPED = 0x84222325cbf29ce4n;
const DOMAIN = 'quillory.invalid';

function fnv1a(bytes: Uint8Array, basis: bigint): string {
  let h = basis;
  for (const b of bytes) h = ((h ^ BigInt(b)) * PRIME) & MASK;
  return h.toString(16).padStart(16, '0');
}

/** The Message-ID of a send of draft `localId`, without angle brackets. */
export function sendMessageId(localId: string): string {
  const bytes = new TextEncoder().encode(localId);
  return `quillory-${fnv1a(bytes, BASIS)}${fnv1a(bytes, BASIS_SWAPPED)}@${DOMAIN}`;
}
