import { describe, expect, it } from 'vitest';
import { downloadArgs, flashArgs, getReportArgs, hidFeatureArgs, hidRequestArgs, hidSendArgs, paddedLength, resetArgs, sendReportArgs, waitArgs } from '../src/lib/args';

const dev = { bus: 1, address: 7 };

describe('command arguments', () => {
  it('builds the raw USB report arguments with the keys the commands decode', () => {
    expect(getReportArgs(dev, 'feature', '64')).toEqual({ ok: true, value: { bus: 1, address: 7, kind: 'feature', len: 64 } });
    expect(sendReportArgs(dev, 'output', 'a5 5a f8 00 16', '64')).toEqual({
      ok: true,
      value: { bus: 1, address: 7, kind: 'output', data: [0xa5, 0x5a, 0xf8, 0x00, 0x16], padTo: 64 },
    });
    expect(sendReportArgs(dev, 'output', '', '')).toEqual({ ok: true, value: { bus: 1, address: 7, kind: 'output', data: [], padTo: 0 } });
    expect(resetArgs(dev, '')).toEqual({ ok: true, value: { bus: 1, address: 7, payloadLen: 0 } });
    expect(waitArgs(['1:9'], '9000')).toEqual({ ok: true, value: { known: ['1:9'], timeoutMs: 9000 } });
  });

  it('refuses before any call: no device, bad hex, too much data', () => {
    expect(getReportArgs(null, 'input', '64')).toEqual({ ok: false, error: 'Select a device first' });
    expect(sendReportArgs(dev, 'output', 'xyz', '0')).toEqual({ ok: false, error: 'Not a hex byte: "xyz"' });
    expect(sendReportArgs(dev, 'output', '00 '.repeat(4097), '0')).toEqual({ ok: false, error: 'Data: 4097 bytes, at most 4096' });
    expect(getReportArgs(dev, 'input', '5000').ok).toBe(false);
  });

  it('predicts the report length that send_report transfers', () => {
    expect(paddedLength(0, 0)).toBe(1);
    expect(paddedLength(3, 64)).toBe(64);
    expect(paddedLength(10, 2)).toBe(10);
    expect(paddedLength(10, 100000)).toBe(4096);
  });

  it('builds the HID arguments', () => {
    expect(hidRequestArgs('8888', '0x0001')).toEqual({ ok: true, value: { vendorId: 0x8888, productId: 1 } });
    expect(hidRequestArgs('8888', '').ok).toBe(false);
    expect(hidSendArgs('', '01 02')).toEqual({ ok: true, value: { reportId: 0, data: [1, 2] } });
    expect(hidFeatureArgs('0x03', '300')).toEqual({ ok: true, value: { reportId: 3, length: 300 } });
  });

  it('builds flash_mva with the option members in snake case', () => {
    const r = flashArgs(dev, '/tmp/cloud_firmware.mva', { dry_run: true, allow_flashboot: false, ignore_flags: true });
    expect(r).toEqual({
      ok: true,
      value: { bus: 1, address: 7, path: '/tmp/cloud_firmware.mva', options: { dry_run: true, allow_flashboot: false, ignore_flags: true } },
    });
    expect(r.ok && Object.keys(r.value)).toEqual(['bus', 'address', 'path', 'options']);
    expect(flashArgs(dev, null, { dry_run: false, allow_flashboot: false, ignore_flags: false })).toEqual({ ok: false, error: 'Open an MVA file first' });
    expect(flashArgs(null, '/x.mva', { dry_run: false, allow_flashboot: false, ignore_flags: false }).ok).toBe(false);
  });

  it('passes a download address on as typed, trimmed', () => {
    expect(downloadArgs('  https://example.com/fw.mva ')).toEqual({ ok: true, value: { url: 'https://example.com/fw.mva' } });
    expect(downloadArgs('ftp://example.com/fw.mva')).toEqual({ ok: true, value: { url: 'ftp://example.com/fw.mva' } });
    expect(downloadArgs('  ').ok).toBe(false);
  });
});
