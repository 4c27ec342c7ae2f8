import type { CodeMeta, InspectResult, MvaInfo } from './types';
import { addr32, hex16, hex8, hexN, thousands } from './format';

// What the firmware panel shows of an inspection, as rows of text.

export interface Verdict {
  ok: boolean;
  text: string;
}

export function crcVerdict(m: MvaInfo): Verdict {
  const computed = '0x' + hex16(m.crc_computed);
  const stored = '0x' + hex16(m.crc_stored);
  return m.crc_ok
    ? { ok: true, text: `CRC OK (${computed})` }
    : { ok: false, text: `CRC mismatch: computed ${computed}, file says ${stored} — this image will be refused` };
}

export function chipText(m: MvaInfo): string {
  return `${m.chip_name} (type 0x${hex8(m.chip_type)}, variant 0x${hex8(m.chip_variant)}, key 0x${hex16(m.chip_key)})`;
}

export function trailerText(m: MvaInfo): string {
  const n = m.bytes_after_last_block;
  if (n === 0) return 'blocks end at the CRC trailer';
  if (n > 0) return `${thousands(n)} unused bytes before the CRC trailer`;
  return `last block reaches ${thousands(-n)} bytes into the CRC trailer`;
}

export interface MetaRow {
  label: string;
  value: string;
  /** undefined: informational; true/false: a check that passed or failed. */
  check?: boolean;
}

export function metaRows(meta: CodeMeta): MetaRow[] {
  return [
    { label: 'Header magic', value: meta.hdr_magic_ok ? 'C9 BD BE B0' : 'missing', check: meta.hdr_magic_ok },
    { label: 'Second header magic', value: meta.hdr2_magic_ok ? 'present' : 'missing', check: meta.hdr2_magic_ok },
    {
      label: 'FlashBoot size',
      value: `0x${hexN(meta.flashboot_size, 6)} (${thousands(meta.flashboot_size)} B), aligned to ${thousands(meta.flashboot_aligned)} B`,
      check: meta.flashboot_size !== 0xffffff,
    },
    {
      label: 'FlashBoot size checksum',
      value: `0x${hex8(meta.flashboot_size_checksum)}`,
      check: meta.flashboot_size_checksum_ok,
    },
    { label: 'Code size', value: `${thousands(meta.code_size)} B at ${addr32(meta.code_flash_addr)}` },
    { label: 'All-code CRC', value: '0x' + hexN(meta.all_code_crc, 6) },
    { label: 'Fast-code CRC', value: '0x' + hexN(meta.fast_code_crc, 6) },
    { label: 'Const address in code', value: addr32(meta.const_addr_in_code), check: meta.const_addr_ok },
    { label: 'Config address in code', value: addr32(meta.config_addr_in_code) },
    { label: 'Encryption', value: `${meta.encrypted ? 'encrypted' : 'plain'} (flag 0x${hex8(meta.encrypt_flag)})` },
    { label: 'Second header 0xB8', value: addr32(meta.hdr2_b8) },
    { label: 'Second header 0xCC', value: addr32(meta.hdr2_cc) },
    {
      label: 'Dual-bank marker',
      value: meta.dual_bank_marker === null ? 'none' : `0x${hex8(meta.dual_bank_marker)}${isDualBank(meta) ? ' (dual-bank: 4 s wait after FlashBoot)' : ''}`,
    },
  ];
}

export function isDualBank(meta: CodeMeta): boolean {
  return meta.dual_bank_marker === 0x46 || meta.dual_bank_marker === 0xff;
}

/** Every warning of an inspection, the native texts first. */
export function inspectionWarnings(r: InspectResult): string[] {
  const w = [...r.basic.warnings];
  if (!r.mva.crc_ok) w.push(crcVerdict(r.mva).text);
  if (r.mini_err) w.push(`FlashBoot mini-MVA: ${r.mini_err}`);
  return w;
}

/** Total erase wait and chunk count of the upload plan. */
export function planTotals(r: InspectResult): { bytes: number; chunks: number; eraseMs: number } {
  return r.plan.reduce(
    (a, s) => ({ bytes: a.bytes + s.len, chunks: a.chunks + s.n_chunks, eraseMs: a.eraseMs + s.erase_wait_ms }),
    { bytes: 0, chunks: 0, eraseMs: 0 },
  );
}

/** The file name of a path, for titles. */
export function baseName(path: string): string {
  const parts = path.split(/[\\/]/);
  return parts[parts.length - 1] || path;
}
