// Text forms of numbers and bytes used throughout the page.

export type Parsed<T> = { ok: true; value: T } | { ok: false; error: string };

export const ok = <T>(value: T): Parsed<T> => ({ ok: true, value });
export const err = <T = never>(error: string): Parsed<T> => ({ ok: false, error });

/** Upper-case hexadecimal, zero-filled to `digits`, without prefix. */
export function hexN(value: number, digits: number): string {
  return (value >>> 0).toString(16).toUpperCase().padStart(digits, '0');
}

export const hex16 = (v: number): string => hexN(v & 0xffff, 4);
export const hex8 = (v: number): string => hexN(v & 0xff, 2);
/** A flash address or other 32-bit word as 0x0001_0000. */
export const addr32 = (v: number): string => '0x' + hexN(v, 8);

/** "8888:0001" — vendor and product ID as the USB world writes them. */
export function vidPid(vendorId: number, productId: number): string {
  return `${hex16(vendorId)}:${hex16(productId)}`;
}

/** Bytes as two lower-case digits each, separated by one space. */
export function hexText(bytes: ArrayLike<number>): string {
  const parts: string[] = [];
  for (let i = 0; i < bytes.length; i++) parts.push((bytes[i] & 0xff).toString(16).padStart(2, '0'));
  return parts.join(' ');
}

/** Classic hex dump: offset, 16 bytes, printable ASCII. */
export function hexDump(bytes: ArrayLike<number>, width = 16): string[] {
  const lines: string[] = [];
  for (let off = 0; off < bytes.length; off += width) {
    const row: number[] = [];
    for (let i = off; i < Math.min(off + width, bytes.length); i++) row.push(bytes[i] & 0xff);
    const hex = hexText(row).padEnd(width * 3 - 1, ' ');
    const ascii = row.map((b) => (b >= 0x20 && b < 0x7f ? String.fromCharCode(b) : '.')).join('');
    lines.push(`${off.toString(16).padStart(4, '0')}  ${hex}  ${ascii}`);
  }
  return lines;
}

/**
 * Reads bytes typed into a hex editor field. Accepts "aa bb", "aabb",
 * "0xAA, 0xBB" and line breaks; every byte is two hex digits (a lone digit
 * between separators is one byte).
 */
export function parseHexBytes(text: string): Parsed<number[]> {
  const out: number[] = [];
  const tokens = text.split(/[\s,;:]+/).filter((t) => t.length > 0);
  for (const raw of tokens) {
    const tok = raw.replace(/^0x/i, '');
    if (tok.length === 0 || !/^[0-9a-fA-F]+$/.test(tok)) return err(`Not a hex byte: "${raw}"`);
    if (tok.length > 2 && tok.length % 2 !== 0) return err(`Odd number of hex digits in "${raw}"`);
    for (let i = 0; i < tok.length; i += 2) out.push(parseInt(tok.slice(i, i + 2), 16));
  }
  return ok(out);
}

/** A decimal count within [min, max]. */
export function parseCount(text: string, name: string, min = 0, max = Number.MAX_SAFE_INTEGER): Parsed<number> {
  const t = text.trim();
  if (!/^\d+$/.test(t)) return err(`${name}: enter a whole number`);
  const v = Number(t);
  if (v < min || v > max) return err(`${name}: must be between ${min} and ${max}`);
  return ok(v);
}

/** A number written in decimal or, with 0x, in hexadecimal, within [0, max]. */
export function parseNumber(text: string, name: string, max: number): Parsed<number> {
  const t = text.trim();
  let v: number;
  if (/^0x[0-9a-f]+$/i.test(t)) v = parseInt(t.slice(2), 16);
  else if (/^\d+$/.test(t)) v = Number(t);
  else return err(`${name}: enter a number (decimal, or hex with 0x)`);
  if (v > max) return err(`${name}: must be at most ${max} (0x${max.toString(16).toUpperCase()})`);
  return ok(v);
}

/** A USB vendor or product ID: four hex digits, "0x" optional. */
export function parseUsbId(text: string, name: string): Parsed<number> {
  const t = text.trim().replace(/^0x/i, '');
  if (!/^[0-9a-fA-F]{1,4}$/.test(t)) return err(`${name}: enter up to four hex digits, e.g. 8888`);
  return ok(parseInt(t, 16));
}

/** 1234567 → "1,234,567". */
export function thousands(n: number): string {
  return Math.trunc(n).toString().replace(/\B(?=(\d{3})+(?!\d))/g, ',');
}

/** A byte count for people: "512 B", "64.0 KiB", "1.50 MiB". */
export function byteSize(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KiB`;
  return `${(n / (1024 * 1024)).toFixed(2)} MiB`;
}

/** The text of a rejected native call or any thrown value. */
export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (typeof e === 'string') return e;
  try {
    return JSON.stringify(e);
  } catch {
    return String(e);
  }
}
