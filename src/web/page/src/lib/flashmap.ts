import type { FlashRegion } from './types';

// Geometry of the flash map: every region placed on one linear address axis,
// from the lowest start to the highest end of the image's regions.

export interface MapBar {
  name: string;
  start: number;
  end: number;
  size: number;
  /** Left edge and width in percent of the axis. */
  left: number;
  width: number;
  /** Overlaps another region of the map. */
  overlaps: boolean;
}

export interface MapGap {
  start: number;
  end: number;
  left: number;
  width: number;
}

export interface FlashMapLayout {
  start: number;
  end: number;
  bars: MapBar[];
  gaps: MapGap[];
  ticks: { addr: number; at: number }[];
}

/** End address of a region without the 32-bit wrap of flash_end. */
const regionEnd = (r: FlashRegion): number => r.flash_start + r.size;

export function layoutFlashMap(regions: FlashRegion[], maxTicks = 6): FlashMapLayout | null {
  if (regions.length === 0) return null;
  const start = Math.min(...regions.map((r) => r.flash_start));
  const end = Math.max(...regions.map(regionEnd));
  const span = Math.max(end - start, 1);
  const pct = (a: number): number => ((a - start) / span) * 100;

  const bars: MapBar[] = regions.map((r) => ({
    name: r.name,
    start: r.flash_start,
    end: regionEnd(r),
    size: r.size,
    left: pct(r.flash_start),
    width: (r.size / span) * 100,
    overlaps: false,
  }));
  for (let i = 0; i < bars.length; i++) {
    for (let j = 0; j < bars.length; j++) {
      if (i === j) continue;
      const a = bars[i], b = bars[j];
      if (a.size > 0 && b.size > 0 && a.start < b.end && b.start < a.end) a.overlaps = true;
    }
  }

  // Unused address ranges between the regions, in address order.
  const sorted = [...bars].filter((b) => b.size > 0).sort((a, b) => a.start - b.start);
  const gaps: MapGap[] = [];
  let reach = start;
  for (const b of sorted) {
    if (b.start > reach) gaps.push({ start: reach, end: b.start, left: pct(reach), width: pct(b.start) - pct(reach) });
    reach = Math.max(reach, b.end);
  }

  return { start, end, bars, gaps, ticks: addressTicks(start, end, maxTicks) };
}

/** Round addresses (multiples of a power of two) across [start, end]. */
export function addressTicks(start: number, end: number, maxTicks = 6): { addr: number; at: number }[] {
  const span = end - start;
  if (span <= 0) return [{ addr: start, at: 0 }];
  let step = 1;
  while (span / step > maxTicks) step *= 2;
  const first = Math.ceil(start / step) * step;
  const ticks: { addr: number; at: number }[] = [];
  for (let a = first; a <= end; a += step) ticks.push({ addr: a, at: ((a - start) / span) * 100 });
  return ticks;
}
