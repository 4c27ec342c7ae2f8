import { describe, expect, it } from 'vitest';
import { byteSize, errorText, hexDump, hexText, parseCount, parseHexBytes, parseNumber, parseUsbId, thousands, vidPid } from '../src/lib/format';

describe('hex text', () => {
  it('writes two lower-case digits per byte, one space between, nothing around', () => {
    expect(hexText([0x4d, 0x56, 0x0a])).toBe('4d 56 0a');
    expect(hexText([])).toBe('');
    expect(hexText(new Uint8Array([0, 255]))).toBe('00 ff');
  });

  it('dumps 16 bytes a line with offset and printable characters', () => {
    const bytes = Array.from({ length: 18 }, (_, i) => 0x41 + i);
    const lines = hexDump(bytes);
    expect(lines).toHaveLength(2);
    expect(lines[0]).toBe('0000  41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50  ABCDEFGHIJKLMNOP');
    expect(lines[1].startsWith('0010  51 52 ')).toBe(true);
    expect(lines[1].endsWith('  QR')).toBe(true);
    expect(hexDump([0x00, 0x7f])[0].endsWith('..')).toBe(true);
  });

  it('writes VID:PID as four upper-case digits each', () => {
    expect(vidPid(0x8888, 0x1)).toBe('8888:0001');
    expect(vidPid(0, 0x2244)).toBe('0000:2244');
  });
});

describe('hex editor field', () => {
  it.each([
    ['aa bb cc', [0xaa, 0xbb, 0xcc]],
    ['AABBCC', [0xaa, 0xbb, 0xcc]],
    ['0xA5, 0x5A,0xF8', [0xa5, 0x5a, 0xf8]],
    ['a5\n5a\tf8', [0xa5, 0x5a, 0xf8]],
    ['1 2 f', [1, 2, 15]],
    ['', []],
    ['   ', []],
  ])('reads %j', (text, bytes) => {
    expect(parseHexBytes(text)).toEqual({ ok: true, value: bytes });
  });

  it.each([
    ['zz', 'Not a hex byte: "zz"'],
    ['aa 0x', 'Not a hex byte: "0x"'],
    ['abc', 'Odd number of hex digits in "abc"'],
    ['12 -1', 'Not a hex byte: "-1"'],
  ])('refuses %j', (text, error) => {
    expect(parseHexBytes(text)).toEqual({ ok: false, error });
  });
});

describe('number fields', () => {
  it('reads counts in range and names the field when refusing', () => {
    expect(parseCount('64', 'Length', 0, 4096)).toEqual({ ok: true, value: 64 });
    expect(parseCount(' 0 ', 'Length', 0, 4096)).toEqual({ ok: true, value: 0 });
    expect(parseCount('4097', 'Length', 0, 4096)).toEqual({ ok: false, error: 'Length: must be between 0 and 4096' });
    expect(parseCount('1.5', 'Length')).toEqual({ ok: false, error: 'Length: enter a whole number' });
    expect(parseCount('-1', 'Length').ok).toBe(false);
  });

  it('reads report IDs in decimal or hex', () => {
    expect(parseNumber('0x10', 'Report ID', 255)).toEqual({ ok: true, value: 16 });
    expect(parseNumber('10', 'Report ID', 255)).toEqual({ ok: true, value: 10 });
    expect(parseNumber('256', 'Report ID', 255)).toEqual({ ok: false, error: 'Report ID: must be at most 255 (0xFF)' });
  });

  it('reads USB IDs as hex, with or without 0x', () => {
    expect(parseUsbId('8888', 'Vendor ID')).toEqual({ ok: true, value: 0x8888 });
    expect(parseUsbId('0x2244', 'Product ID')).toEqual({ ok: true, value: 0x2244 });
    expect(parseUsbId('1', 'Product ID')).toEqual({ ok: true, value: 1 });
    expect(parseUsbId('12345', 'Vendor ID').ok).toBe(false);
    expect(parseUsbId('', 'Vendor ID').ok).toBe(false);
    expect(parseUsbId('88g8', 'Vendor ID').ok).toBe(false);
  });
});

describe('texts for people', () => {
  it('groups thousands and sizes bytes', () => {
    expect(thousands(2043904)).toBe('2,043,904');
    expect(thousands(999)).toBe('999');
    expect(byteSize(512)).toBe('512 B');
    expect(byteSize(65536)).toBe('64.0 KiB');
    expect(byteSize(8388608)).toBe('8.00 MiB');
  });

  it('takes the native text of a rejected call unchanged', () => {
    expect(errorText(new Error('Upload cancelled'))).toBe('Upload cancelled');
    expect(errorText('report type không hợp lệ: Feature')).toBe('report type không hợp lệ: Feature');
  });
});
