import { describe, expect, it } from 'vitest';
import { baseName, crcVerdict, inspectionWarnings, metaRows, planTotals, trailerText } from '../src/lib/firmware_rows';
import type { CodeMeta, InspectResult, MvaInfo } from '../src/lib/types';

const mva = (over: Partial<MvaInfo>): MvaInfo =>
  ({ crc_ok: true, crc_computed: 0x31c3, crc_stored: 0x31c3, bytes_after_last_block: 0, ...over }) as MvaInfo;

describe('inspection texts', () => {
  it('gives the CRC verdict with both values on a mismatch', () => {
    expect(crcVerdict(mva({}))).toEqual({ ok: true, text: 'CRC OK (0x31C3)' });
    expect(crcVerdict(mva({ crc_ok: false, crc_stored: 0x1234 }))).toEqual({
      ok: false,
      text: 'CRC mismatch: computed 0x31C3, file says 0x1234 — this image will be refused',
    });
  });

  it('describes the bytes between the last block and the trailer', () => {
    expect(trailerText(mva({ bytes_after_last_block: 0 }))).toBe('blocks end at the CRC trailer');
    expect(trailerText(mva({ bytes_after_last_block: 10 }))).toBe('10 unused bytes before the CRC trailer');
    expect(trailerText(mva({ bytes_after_last_block: -4 }))).toBe('last block reaches 4 bytes into the CRC trailer');
  });

  it('gathers the native warnings, the CRC and a mini-MVA that could not be built', () => {
    const r = {
      mva: mva({ crc_ok: false, crc_stored: 1 }),
      basic: { warnings: ['không đọc được metadata trong payload Code'] },
      mini: null,
      mini_err: 'Missing code metadata for FlashBoot',
      plan: [],
    } as unknown as InspectResult;
    expect(inspectionWarnings(r)).toEqual([
      'không đọc được metadata trong payload Code',
      'CRC mismatch: computed 0x31C3, file says 0x0001 — this image will be refused',
      'FlashBoot mini-MVA: Missing code metadata for FlashBoot',
    ]);
  });

  it('marks the metadata checks that fail', () => {
    const meta = { hdr_magic_ok: false, hdr2_magic_ok: true, flashboot_size: 0xffffff, flashboot_size_checksum_ok: false, const_addr_ok: true, dual_bank_marker: 0x46 } as CodeMeta;
    const rows = Object.fromEntries(metaRows({ ...zeroMeta, ...meta }).map((r) => [r.label, r]));
    expect(rows['Header magic'].check).toBe(false);
    expect(rows['FlashBoot size'].check).toBe(false);
    expect(rows['FlashBoot size'].value).toContain('0xFFFFFF');
    expect(rows['FlashBoot size checksum'].check).toBe(false);
    expect(rows['Const address in code'].check).toBe(true);
    expect(rows['Dual-bank marker'].value).toContain('dual-bank');
  });

  it('sums the upload plan and names files', () => {
    const r = { plan: [{ len: 10, n_chunks: 1, erase_wait_ms: 3 }, { len: 2043905, n_chunks: 500, erase_wait_ms: 4000 }] } as unknown as InspectResult;
    expect(planTotals(r)).toEqual({ bytes: 2043915, chunks: 501, eraseMs: 4003 });
    expect(baseName('/tmp/cloud_firmware.mva')).toBe('cloud_firmware.mva');
    expect(baseName('C:\\fw\\a.mva')).toBe('a.mva');
  });
});

const zeroMeta: CodeMeta = {
  flashboot_size: 0,
  flashboot_size_checksum: 0,
  flashboot_size_checksum_ok: true,
  flashboot_aligned: 65536,
  code_size: 0,
  code_flash_addr: 0,
  all_code_crc: 0,
  fast_code_crc: 0,
  const_addr_in_code: 0,
  config_addr_in_code: 0,
  encrypt_flag: 0,
  encrypted: false,
  const_addr_ok: false,
  hdr_magic_ok: true,
  hdr2_b8: 0,
  hdr2_cc: 0,
  hdr2_magic_ok: true,
  dual_bank_marker: null,
};
