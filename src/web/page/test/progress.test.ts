import { describe, expect, it } from 'vitest';
import { applyProgress, byteTotals, clockText, finishProgress, nextPhase, overallPercent, parseBootDevice, phaseText, plannedSections, remainingMs, sectionPercent, stopProgress, type FlashProgressState, type Phase } from '../src/lib/progress';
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

describe('phase of a flash from its log lines', () => {
  // The lines a flash from normal mode sends, with the phase each one starts.
  const lines: [string, string, string][] = [
    ['ACK 0x55 — chờ Unnamed Device 0000:2244…', 'wait-boot', 'Waiting for the boot loader — 9 s left'],
    ['Boot device: Arvello USB Boot 0000:2244 bus 1 addr 6', 'boot-found', 'Boot loader found, connecting'],
    ['thân BASIC 56 byte: 00 01', 'boot-found', 'Boot loader found, connecting'],
    ['-> cxxx     [63 78 78 78...]', 'query', 'Asking the controller which parts it needs'],
    ['BASIC_CMD: flags [55 55 55 55] Code=true Const=true Config=true FBoot=true', 'query', 'Asking the controller which parts it needs'],
    ['-> codedata [63 6f 64 65...]', 'erase', 'Erasing flash for Code'],
    ['chờ xoá flash 1500 ms', 'erase', 'Erasing flash for Code — 2 s left'],
    ['Code: 98304 byte, 24 chunk; ghi chunk 1..23 trước, chunk 0 cuối', 'write', 'Writing Code'],
    ['Code: ghi chunk 0 (cuối cùng)', 'write', 'Writing Code'],
    ['Code: xong 24 chunk', 'write', 'Writing Code'],
    ['-> cnfgdat  [63 6e 66 67...]', 'erase', 'Erasing flash for Config'],
    ['chờ cửa sổ dual-bank 4000 ms', 'dual-bank', 'Waiting for the dual-bank window — 4 s left'],
    ['-> upinfo   [75 70 69 6e...]', 'finish', 'Sending the finish command'],
    ['Firmware upload complete - chip rebooting', 'reboot', 'Done — the controller reboots'],
  ];
  it('walks through reset, boot-loader wait, query, erase, each section and the reboot', () => {
    let p: Phase = { kind: 'reset' };
    expect(phaseText(p, 0)).toBe('Resetting the controller into its boot loader');
    for (const [msg, kind, text] of lines) {
      p = nextPhase(p, msg, 1000);
      expect([msg, p.kind, phaseText(p, 1000)]).toEqual([msg, kind, text]);
    }
  });

  it('counts a timed wait down and never below zero', () => {
    const p = nextPhase({ kind: 'reset' }, 'Không thấy ACK — vẫn chờ 0000:2244…', 10_000);
    expect(phaseText(p, 10_000)).toBe('Waiting for the boot loader — 9 s left');
    expect(phaseText(p, 15_500)).toBe('Waiting for the boot loader — 4 s left');
    expect(phaseText(p, 30_000)).toBe('Waiting for the boot loader — 0 s left');
  });

  it('reads the boot loader that is written from the job\'s line', () => {
    expect(parseBootDevice('Boot device: Arvello USB Boot 0000:2244 bus 2 addr 17')).toEqual({ name: 'Arvello USB Boot', vendorId: 0, productId: 0x2244, bus: 2, address: 17 });
    expect(parseBootDevice('Boot device: Unnamed Device 0000:2244 bus 1 addr 6')?.name).toBe('Unnamed Device');
    expect(parseBootDevice('Boot device: x 0000:2244 bus 1')).toBe(null);
  });
});

describe('bytes and time of a flash', () => {
  it('sums bytes over the live sections and estimates the time left from the pace of the chunks', () => {
    let st = plannedSections(inspect, true); // 3 + 3 + 2 chunks
    expect(byteTotals(st)).toEqual({ done: 0, total: 8196 + 10000 + 4097 });
    expect(remainingMs(st, null, 0)).toBe(null);
    st = applyProgress(st, ev('FlashBoot', 1, 3, 4096, 8196));
    expect(remainingMs(st, 1000, 1000)).toBe(null); // one chunk gives no pace yet
    st = applyProgress(st, ev('FlashBoot', 2, 3, 8192, 8196));
    // Two chunks 100 ms apart, six to go.
    expect(remainingMs(st, 1000, 1100)).toBe(600);
    st = finishProgress(st, { FlashBoot: true, Code: false, Const: true });
    expect(byteTotals(st)).toEqual({ done: 8196 + 4097, total: 8196 + 4097 });
  });

  it('marks the section under way as stopped when a flash fails', () => {
    const st = applyProgress(plannedSections(inspect, false), ev('Code', 1, 3, 4096, 10000));
    expect(stopProgress(st).sections.map((s) => s.status)).toEqual(['stopped', 'pending']);
  });

  it.each([
    [0, '0:00'],
    [7_400, '0:07'],
    [83_000, '1:23'],
    [725_000, '12:05'],
  ])('%s ms is %s', (ms, text) => {
    expect(clockText(ms)).toBe(text);
  });
});
