import type { FlashProgress, InspectResult } from './types';

// Progress of one flash, section by section, from the "flash-progress" events.

export type SectionStatus = 'pending' | 'running' | 'done' | 'skipped' | 'stopped';

export interface SectionState {
  label: string;
  bytesDone: number;
  bytesTotal: number;
  chunksDone: number;
  totalChunks: number;
  status: SectionStatus;
}

export interface FlashProgressState {
  sections: SectionState[];
}

const SECTION_ORDER = ['FlashBoot', 'Code', 'Const', 'Config'];

/**
 * The sections that a flash of the inspected image can write, with their
 * sizes. FlashBoot is written only when the flash may write it.
 */
export function plannedSections(inspect: InspectResult | null, allowFlashboot: boolean): FlashProgressState {
  const sections: SectionState[] = [];
  if (inspect?.mini && allowFlashboot) sections.push(pending('FlashBoot', inspect.mini.total_len));
  for (const step of inspect?.plan ?? []) sections.push(pending(step.label, step.len));
  return { sections };
}

function pending(label: string, total: number): SectionState {
  return { label, bytesDone: 0, bytesTotal: total, chunksDone: 0, totalChunks: Math.ceil(total / 4096), status: 'pending' };
}

/** Applies one "flash-progress" event. A section not planned is added in protocol order. */
export function applyProgress(state: FlashProgressState, ev: FlashProgress): FlashProgressState {
  const sections = state.sections.map((s) => ({ ...s }));
  let s = sections.find((x) => x.label === ev.label);
  if (!s) {
    s = pending(ev.label, ev.bytes_total);
    const rank = (l: string): number => {
      const i = SECTION_ORDER.indexOf(l);
      return i < 0 ? SECTION_ORDER.length : i;
    };
    const at = sections.findIndex((x) => rank(x.label) > rank(ev.label));
    sections.splice(at < 0 ? sections.length : at, 0, s);
  }
  s.bytesTotal = ev.bytes_total;
  s.totalChunks = ev.total_chunks;
  // Events of one section only grow; a stale or repeated event never moves a bar back.
  s.bytesDone = Math.max(s.bytesDone, Math.min(ev.bytes_done, ev.bytes_total));
  s.chunksDone = Math.min(s.chunksDone + 1, ev.total_chunks);
  s.status = s.bytesDone >= s.bytesTotal ? 'done' : 'running';
  // A section begins only after every earlier one has ended.
  for (const other of sections) {
    if (other === s) break;
    if (other.status === 'running') other.status = 'done';
  }
  return { sections };
}

/** Marks the sections of a finished flash: those not written are skipped. */
export function finishProgress(
  state: FlashProgressState,
  wrote: Record<string, boolean>,
): FlashProgressState {
  return {
    sections: state.sections.map((s) => {
      const w = wrote[s.label];
      if (w === true) return { ...s, status: 'done', bytesDone: s.bytesTotal, chunksDone: s.totalChunks };
      if (w === false) return { ...s, status: 'skipped' };
      return { ...s };
    }),
  };
}

/** A flash that failed or was cancelled: the section under way stopped where it was. */
export function stopProgress(state: FlashProgressState): FlashProgressState {
  return { sections: state.sections.map((s) => (s.status === 'running' ? { ...s, status: 'stopped' } : { ...s })) };
}

export function sectionPercent(s: SectionState): number {
  if (s.bytesTotal <= 0) return s.status === 'done' ? 100 : 0;
  return Math.min(100, Math.floor((s.bytesDone / s.bytesTotal) * 100));
}

/** Overall percentage over the sections that are not skipped. */
export function overallPercent(state: FlashProgressState): number {
  const { done, total } = byteTotals(state);
  if (total === 0) {
    const live = state.sections.filter((s) => s.status !== 'skipped');
    return live.length > 0 && live.every((s) => s.status === 'done') ? 100 : 0;
  }
  return Math.min(100, Math.floor((done / total) * 100));
}

/** Bytes written so far and in all, over the sections that are not skipped. */
export function byteTotals(state: FlashProgressState): { done: number; total: number } {
  const live = state.sections.filter((s) => s.status !== 'skipped');
  return {
    done: live.reduce((a, s) => a + Math.min(s.bytesDone, s.bytesTotal), 0),
    total: live.reduce((a, s) => a + s.bytesTotal, 0),
  };
}

/**
 * Time still to go, estimated from the pace of the chunks so far (each
 * chunk costs about the same: the protocol's pauses dominate). None before
 * two chunks have gone through.
 */
export function remainingMs(state: FlashProgressState, firstChunkAt: number | null, now: number): number | null {
  const live = state.sections.filter((s) => s.status !== 'skipped');
  const done = live.reduce((a, s) => a + s.chunksDone, 0);
  const left = live.reduce((a, s) => a + Math.max(0, s.totalChunks - s.chunksDone), 0);
  if (firstChunkAt === null || done < 2) return null;
  // The first chunk's event marks the start of the pace: done - 1 intervals.
  return Math.max(0, Math.round(((now - firstChunkAt) / (done - 1)) * left));
}

/** "0:07", "1:23", "12:05" */
export function clockText(ms: number): string {
  const total = Math.max(0, Math.round(ms / 1000));
  return `${Math.floor(total / 60)}:${String(total % 60).padStart(2, '0')}`;
}

// ---- the phase of a flash, from the log lines the job and the engine send ----

/** Time-out of the native side's wait for the boot loader after the reset. */
export const BOOT_WAIT_MS = 9000;

export type PhaseKind = 'start' | 'reset' | 'wait-boot' | 'boot-found' | 'query' | 'erase' | 'write' | 'dual-bank' | 'finish' | 'reboot';

export interface Phase {
  kind: PhaseKind;
  /** The section being erased or written. */
  section?: string;
  /** When a timed wait ends (page clock, ms). */
  until?: number;
}

/** The boot loader that the flash writes, from the job's "Boot device" line. */
export interface BootDevice {
  name: string;
  vendorId: number;
  productId: number;
  bus: number;
  address: number;
}

const BOOT_DEVICE = /^Boot device: (.*) ([0-9A-F]{4}):([0-9A-F]{4}) bus (\d+) addr (\d+)$/;

export function parseBootDevice(msg: string): BootDevice | null {
  const m = BOOT_DEVICE.exec(msg);
  if (!m) return null;
  return { name: m[1], vendorId: parseInt(m[2], 16), productId: parseInt(m[3], 16), bus: Number(m[4]), address: Number(m[5]) };
}

const HEADER_SECTION: Record<string, string> = { bootdat: 'FlashBoot', codedata: 'Code', constdat: 'Const', cnfgdat: 'Config' };

/** The phase after one log line (a section header names the section that the next erase wait is for). */
export function nextPhase(p: Phase, msg: string, now: number): Phase {
  if (msg.startsWith('ACK 0x55 — ') || msg.startsWith('Không thấy ACK — ')) return { kind: 'wait-boot', until: now + BOOT_WAIT_MS };
  if (msg.startsWith('Chip đã ở Boot mode') || msg.startsWith('Boot device: ')) return { kind: 'boot-found' };
  const frame = /^-> (\S+)/.exec(msg);
  if (frame) {
    const tag = frame[1];
    if (tag === 'cxxx') return { kind: 'query' };
    if (tag === 'upinfo') return { kind: 'finish' };
    if (HEADER_SECTION[tag]) return { kind: 'erase', section: HEADER_SECTION[tag] };
    return p;
  }
  const erase = /^chờ xoá flash (\d+) ms$/.exec(msg);
  if (erase) return { kind: 'erase', section: p.section, until: now + Number(erase[1]) };
  const dual = /^chờ cửa sổ dual-bank (\d+) ms$/.exec(msg);
  if (dual) return { kind: 'dual-bank', until: now + Number(dual[1]) };
  const write = /^(FlashBoot|Code|Const|Config): \d+ byte, /.exec(msg);
  if (write) return { kind: 'write', section: write[1] };
  if (msg === 'Firmware upload complete - chip rebooting') return { kind: 'reboot' };
  return p;
}

function secondsLeft(until: number | undefined, now: number): string {
  if (until === undefined) return '';
  return ` — ${Math.max(0, Math.ceil((until - now) / 1000))} s left`;
}

/** The phase in words, with the time left of a timed wait. */
export function phaseText(p: Phase, now: number): string {
  switch (p.kind) {
    case 'start':
      return 'Checking the image and finding the controller';
    case 'reset':
      return 'Resetting the controller into its boot loader';
    case 'wait-boot':
      return `Waiting for the boot loader${secondsLeft(p.until, now)}`;
    case 'boot-found':
      return 'Boot loader found, connecting';
    case 'query':
      return 'Asking the controller which parts it needs';
    case 'erase':
      return `Erasing flash${p.section ? ` for ${p.section}` : ''}${secondsLeft(p.until, now)}`;
    case 'write':
      return `Writing ${p.section ?? 'a section'}`;
    case 'dual-bank':
      return `Waiting for the dual-bank window${secondsLeft(p.until, now)}`;
    case 'finish':
      return 'Sending the finish command';
    case 'reboot':
      return 'Done — the controller reboots';
  }
}
