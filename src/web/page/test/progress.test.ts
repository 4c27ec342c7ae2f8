import { describe, expect, it } from 'vitest';
import { applyProgress, finishProgress, overallPercent, plannedSections, sectionPercent, type FlashProgressState } from '../src/lib/progress';
import type { FlashProgress, InspectResult } from '../src/lib/types';

const ev = (label: string, chunk_index: number, total_chunks: number, bytes_done: number, bytes_total: number): FlashProgress => ({
  label,
  chunk_index,
  total_chunks,
  bytes_done,
  bytes_total,
});

const inspect = {
  plan: [
    { label: 'Code', len: 10000, n_chunks: 3, erase_wait_ms: 9, flash_addr: 0x10000 },
    { label: 'Const', len: 4097, n_chunks: 2, erase_wait_ms: 6, flash_addr: 0x80000 },
  ],
  mini: { total_len: 8196, raw_len: 8000, hdr_len: 192, crc: 1, head_hex: '', tail_hex: '', verified: true },
} as unknown as InspectResult;

describe('flash progress per section', () => {
  it('plans FlashBoot only when it may be written', () => {
    expect(plannedSections(inspect, true).sections.map((s) => [s.label, s.bytesTotal, s.totalChunks])).toEqual([
      ['FlashBoot', 8196, 3],
      ['Code', 10000, 3],
      ['Const', 4097, 2],
    ]);
    expect(plannedSections(inspect, false).sections.map((s) => s.label)).toEqual(['Code', 'Const']);
    expect(plannedSections(null, true).sections).toEqual([]);
  });

  it('follows the chunk order 1, 2, …, 0 to exactly 100 % of each section', () => {
    let st = plannedSections(inspect, false);
    st = applyProgress(st, ev('Code', 1, 3, 4096, 10000));
    expect(st.sections[0]).toMatchObject({ status: 'running', bytesDone: 4096, chunksDone: 1 });
    expect(sectionPercent(st.sections[0])).toBe(40);
    st = applyProgress(st, ev('Code', 2, 3, 8192, 10000));
    st = applyProgress(st, ev('Code', 0, 3, 10000, 10000));
    expect(st.sections[0]).toMatchObject({ status: 'done', bytesDone: 10000, chunksDone: 3 });
    expect(sectionPercent(st.sections[0])).toBe(100);
    expect(st.sections[1].status).toBe('pending');
    st = applyProgress(st, ev('Const', 1, 2, 4096, 4097));
    st = applyProgress(st, ev('Const', 0, 2, 4097, 4097));
    expect(sectionPercent(st.sections[1])).toBe(100);
    expect(overallPercent(st)).toBe(100);
  });

  it('never moves a bar back on a repeated or stale event', () => {
    let st = plannedSections(inspect, false);
    st = applyProgress(st, ev('Code', 2, 3, 8192, 10000));
    st = applyProgress(st, ev('Code', 1, 3, 4096, 10000));
    expect(st.sections[0].bytesDone).toBe(8192);
    expect(st.sections[0].chunksDone).toBe(2);
  });

  it('adds a section that was not planned in protocol order', () => {
    let st: FlashProgressState = plannedSections(inspect, false);
    st = applyProgress(st, ev('FlashBoot', 0, 1, 100, 100));
    st = applyProgress(st, ev('Config', 0, 1, 1, 1));
    expect(st.sections.map((s) => s.label)).toEqual(['FlashBoot', 'Code', 'Const', 'Config']);
  });

  it('closes a section that was still running when the next one starts', () => {
    let st = plannedSections(inspect, false);
    st = applyProgress(st, ev('Code', 1, 3, 4096, 10000));
    st = applyProgress(st, ev('Const', 1, 2, 4096, 4097));
    expect(st.sections[0].status).toBe('done');
  });

  it('counts a finished flash: skipped sections leave the total, written ones are full', () => {
    let st = plannedSections(inspect, true);
    st = applyProgress(st, ev('Code', 1, 3, 4096, 10000));
    expect(overallPercent(st)).toBe(Math.floor((4096 / (8196 + 10000 + 4097)) * 100));
    st = finishProgress(st, { FlashBoot: false, Code: true, Const: false, Config: false });
    expect(st.sections.map((s) => s.status)).toEqual(['skipped', 'done', 'skipped']);
    expect(overallPercent(st)).toBe(100);
  });

  it('reports 0 % before anything ran and for an empty plan', () => {
    expect(overallPercent(plannedSections(inspect, true))).toBe(0);
    expect(overallPercent({ sections: [] })).toBe(0);
  });
});
