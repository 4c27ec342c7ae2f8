// Records exchanged with the native side, as its commands answer them and
// its events carry them. Member names follow the native JSON exactly.

export interface UsbInterfaceInfo {
  number: number;
  class: number;
  subclass: number;
  protocol: number;
  endpoints: number;
}

export interface UsbDeviceInfo {
  bus: number;
  address: number;
  vendor_id: number;
  product_id: number;
  manufacturer: string;
  product: string;
  serial: string;
  interfaces: UsbInterfaceInfo[];
  hid_interface: number | null;
  hid_control_only: boolean;
}

export interface ResetToBootResult {
  sent_len: number;
  set_ok: boolean;
  set_err: string | null;
  get_ok: boolean;
  get_err: string | null;
  resp_head: number[];
  ack: boolean;
}

export interface MonitorData {
  in_l: number | null;
  in_r: number | null;
  out_l: number | null;
  out_r: number | null;
  out_sub: number | null;
  out_cen: number | null;
  out_mon: number | null;
  comp_reduction: number | null;
  peak: boolean;
}

export interface MvaBlock {
  id: number;
  name: string;
  file_offset: number;
  len_in_file: number;
  flash_addr: number;
  has_flash_addr: boolean;
  payload_file_offset: number;
  payload_len: number;
}

export interface CodeMeta {
  flashboot_size: number;
  flashboot_size_checksum: number;
  flashboot_size_checksum_ok: boolean;
  flashboot_aligned: number;
  code_size: number;
  code_flash_addr: number;
  all_code_crc: number;
  fast_code_crc: number;
  const_addr_in_code: number;
  config_addr_in_code: number;
  encrypt_flag: number;
  encrypted: boolean;
  const_addr_ok: boolean;
  hdr_magic_ok: boolean;
  hdr2_b8: number;
  hdr2_cc: number;
  hdr2_magic_ok: boolean;
  dual_bank_marker: number | null;
}

export interface FlashRegion {
  name: string;
  flash_start: number;
  flash_end: number;
  size: number;
}

export interface MvaInfo {
  chip_type: number;
  chip_variant: number;
  chip_key: number;
  chip_name: string;
  block_count: number;
  blocks: MvaBlock[];
  total_size: number;
  crc_ok: boolean;
  crc_computed: number;
  crc_stored: number;
  bytes_after_last_block: number;
  code_meta: CodeMeta | null;
  flash_map: FlashRegion[];
}

export interface BasicPayload {
  bytes: number[];
  code_size: number;
  const_size: number;
  const_addr: number;
  config_size: number;
  config_addr: number;
  has_code: boolean;
  has_const: boolean;
  has_config: boolean;
  warnings: string[];
}

export interface PlanStep {
  label: string;
  len: number;
  n_chunks: number;
  erase_wait_ms: number;
  flash_addr: number;
}

export interface MiniMvaInfo {
  total_len: number;
  raw_len: number;
  hdr_len: number;
  crc: number;
  head_hex: string;
  tail_hex: string;
  verified: boolean;
}

export interface InspectResult {
  mva: MvaInfo;
  basic: BasicPayload;
  basic_hex: string;
  plan: PlanStep[];
  mini: MiniMvaInfo | null;
  mini_err: string | null;
}

export interface UploadFlags {
  code: boolean;
  konst: boolean;
  config: boolean;
  flashboot: boolean;
  raw: number[];
}

export interface FlashResult {
  flags: UploadFlags;
  basic: BasicPayload;
  wrote_flashboot: boolean;
  wrote_code: boolean;
  wrote_const: boolean;
  wrote_config: boolean;
  skipped: string[];
}

export interface FlashProgress {
  label: string;
  chunk_index: number;
  total_chunks: number;
  bytes_done: number;
  bytes_total: number;
}

export interface FlashLog {
  level: 'info' | 'warn' | string;
  msg: string;
}

export interface FlashOptions {
  dry_run: boolean;
  allow_flashboot: boolean;
  ignore_flags: boolean;
}
