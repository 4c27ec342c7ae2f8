import type { FlashProgress, InspectResult } from './types';

// Progress of one flash, section by section, from the "flash-progress" events.

export type SectionStatus = 'pending' | 'running' | 'done' | 'skipped';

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

export function sectionPercent(s: SectionState): number {
  if (s.bytesTotal <= 0) return s.status === 'done' ? 100 : 0;
  return Math.min(100, Math.floor((s.bytesDone / s.bytesTotal) * 100));
}

/** Overall percentage over the sections that are not skipped. */
export function overallPercent(state: FlashProgressState): number {
  const live = state.sections.filter((s) => s.status !== 'skipped');
  const total = live.reduce((a, s) => a + s.bytesTotal, 0);
  if (total === 0) return live.length > 0 && live.every((s) => s.status === 'done') ? 100 : 0;
  const done = live.reduce((a, s) => a + Math.min(s.bytesDone, s.bytesTotal), 0);
  return Math.min(100, Math.floor((done / total) * 100));
}
