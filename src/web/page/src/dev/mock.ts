import { setBridge, type EventEnvelope, type NativeBridge } from '../bridge';
import type { FlashProgress, InspectResult, UsbDeviceInfo } from '../lib/types';

// Development stand-in for the native side (served only by the development
// server with ?mock): one controller, moving levels and a simulated flash,
// during which the controller is listed as its boot loader and after which
// it is back in normal mode.

const sdk: UsbDeviceInfo = {
  bus: 1, address: 7, vendor_id: 0x8888, product_id: 0x0001,
  manufacturer: 'Arvello', product: 'Arvello DSP-408', serial: 'AV408-00123',
  interfaces: [
    { number: 0, class: 3, subclass: 0, protocol: 0, endpoints: 0 },
    { number: 1, class: 1, subclass: 1, protocol: 0, endpoints: 0 },
  ],
  hid_interface: 0, hid_control_only: true,
};
const boot: UsbDeviceInfo = {
  bus: 1, address: 9, vendor_id: 0, product_id: 0x2244, manufacturer: '', product: '', serial: '',
  interfaces: [{ number: 0, class: 3, subclass: 0, protocol: 0, endpoints: 0 }], hid_interface: 0, hid_control_only: true,
};

const inspect: InspectResult = {
  mva: {
    chip_type: 0xb2, chip_variant: 0x16, chip_key: 0xb216, chip_name: 'MT166', block_count: 4,
    blocks: [
      { id: 1, name: 'Version', file_offset: 5, len_in_file: 16, flash_addr: 0, has_flash_addr: false, payload_file_offset: 10, payload_len: 16 },
      { id: 2, name: 'Code+FlashBoot', file_offset: 26, len_in_file: 65536 + 180000 + 4, flash_addr: 0, has_flash_addr: true, payload_file_offset: 35, payload_len: 245536 },
      { id: 4, name: 'Const', file_offset: 245571, len_in_file: 20004, flash_addr: 0x80000, has_flash_addr: true, payload_file_offset: 245580, payload_len: 20000 },
      { id: 5, name: 'Config', file_offset: 265580, len_in_file: 4100, flash_addr: 0xf0000, has_flash_addr: true, payload_file_offset: 265589, payload_len: 4096 },
    ],
    total_size: 269689, crc_ok: true, crc_computed: 0x3c1a, crc_stored: 0x3c1a, bytes_after_last_block: 0,
    code_meta: {
      flashboot_size: 0x2000, flashboot_size_checksum: 0x20, flashboot_size_checksum_ok: true, flashboot_aligned: 65536,
      code_size: 180000, code_flash_addr: 0x10000, all_code_crc: 0x12ab34, fast_code_crc: 0x0fe1d2,
      const_addr_in_code: 0x80000, config_addr_in_code: 0xf0000, encrypt_flag: 0, encrypted: false, const_addr_ok: true,
      hdr_magic_ok: true, hdr2_b8: 0, hdr2_cc: 0, hdr2_magic_ok: false, dual_bank_marker: 0,
    },
    flash_map: [
      { name: 'FlashBoot', flash_start: 0, flash_end: 65536, size: 65536 },
      { name: 'Code', flash_start: 65536, flash_end: 245536, size: 180000 },
      { name: 'Const', flash_start: 0x80000, flash_end: 0x80000 + 20000, size: 20000 },
      { name: 'Config', flash_start: 0xf0000, flash_end: 0xf1000, size: 4096 },
    ],
  },
  basic: {
    bytes: new Array(56).fill(0), code_size: 180000, const_size: 20000, const_addr: 0x80000, config_size: 4096, config_addr: 0xf0000,
    has_code: true, has_const: true, has_config: true, warnings: ['khối metadata thứ hai không có magic'],
  },
  basic_hex: new Array(56).fill('00').join(' '),
  plan: [
    { label: 'Code', len: 180000, n_chunks: 44, erase_wait_ms: 132, flash_addr: 0x10000 },
    { label: 'Const', len: 20000, n_chunks: 5, erase_wait_ms: 15, flash_addr: 0x80000 },
    { label: 'Config', len: 4096, n_chunks: 1, erase_wait_ms: 3, flash_addr: 0xf0000 },
  ],
  mini: { total_len: 8231, raw_len: 8192, hdr_len: 35, crc: 0xbeef, head_hex: '4d 56 b2 16 03', tail_hex: 'ef be 00 00', verified: true },
  mini_err: null,
};

export function installMockBridge(): void {
  const handlers = new Map<string, Set<(e: EventEnvelope) => void>>();
  const emit = (event: string, payload: unknown): void => handlers.get(event)?.forEach((f) => f({ event, payload }));
  let cancelled = false;
  const sleep = (ms: number): Promise<void> => new Promise((r) => setTimeout(r, ms));
  const t0 = performance.now();
  let flashing = false;

  const b: NativeBridge = {
    async invoke(cmd, args = {}) {
      switch (cmd) {
        case 'list_devices': return [flashing ? boot : sdk];
        case 'get_monitor_data': {
          const t = (performance.now() - t0) / 1000;
          const lv = (ph: number, base: number): number => base + 8 * Math.sin(t * 2 + ph);
          return { in_l: lv(0, -14), in_r: lv(1, -16), out_l: lv(2, -9), out_r: lv(3, -10), out_sub: lv(4, -20), out_cen: lv(5, -24), out_mon: -100, comp_reduction: 4 + 3 * Math.sin(t), peak: Math.sin(t * 2 + 2) > 0.9 };
        }
        case 'inspect_mva': return inspect;
        case 'plugin:dialog|open': return '/home/service/firmware/DSP408_v2.4.1.mva';
        case 'save_temp_mva':
        case 'download_mva_url': return '/tmp/cloud_firmware.mva';
        case 'read_report_descriptor': return [0x06, 0x00, 0xff, 0x09, 0x01, 0xa1, 0x01, 0x15, 0x00, 0x26, 0xff, 0x00, 0x75, 0x08, 0x95, 0x40, 0x09, 0x01, 0x81, 0x02, 0xc0];
        case 'cancel_flash': cancelled = true; return null;
        case 'flash_mva': {
          cancelled = false;
          flashing = true;
          try {
            emit('flash-log', { level: 'info', msg: 'ACK 0x55 — chờ Unnamed Device 0000:2244…' });
            emit('upload-flags', { code: true, konst: true, config: false, flashboot: false, raw: [0x55, 0x55, 0, 0] });
            for (const s of inspect.plan) {
              const n = s.n_chunks;
              for (let c = 1; c <= n; c++) {
                if (cancelled) throw new Error('Upload cancelled');
                await sleep(40);
                const p: FlashProgress = { label: s.label, chunk_index: c % n, total_chunks: n, bytes_done: Math.min(c * 4096, s.len), bytes_total: s.len };
                emit('flash-progress', p);
              }
            }
          } finally {
            flashing = false;
          }
          emit('flash-log', { level: 'info', msg: 'Firmware upload complete - chip rebooting' });
          return { flags: { code: true, konst: true, config: false, flashboot: false, raw: [0x55, 0x55, 0, 0] }, basic: inspect.basic, wrote_flashboot: false, wrote_code: true, wrote_const: true, wrote_config: Boolean((args.options as { dry_run?: boolean })?.dry_run), skipped: ['Config (cờ tắt)'] };
        }
        default: throw new Error(`Command ${cmd} not found`);
      }
    },
    listen(ev, fn) {
      if (!handlers.has(ev)) handlers.set(ev, new Set());
      handlers.get(ev)!.add(fn);
      return () => handlers.get(ev)?.delete(fn);
    },
  };
  setBridge(b);
  window.__TONVEXA__ = b;
}
