import { describe, expect, it } from 'vitest';
import { addressTicks, layoutFlashMap } from '../src/lib/flashmap';
import type { FlashRegion } from '../src/lib/types';

const region = (name: string, start: number, size: number): FlashRegion => ({
  name,
  flash_start: start,
  flash_end: (start + size) >>> 0,
  size,
});

describe('flash map geometry', () => {
  it('draws every region to scale on one axis', () => {
    const map = layoutFlashMap([region('FlashBoot', 0, 0x10000), region('Code', 0x10000, 0x30000), region('Const', 0x80000, 0x40000), region('Config', 0xc0000, 0x40000)])!;
    expect(map.start).toBe(0);
    expect(map.end).toBe(0x100000);
    const by = Object.fromEntries(map.bars.map((b) => [b.name, b]));
    expect(by.FlashBoot.left).toBe(0);
    expect(by.FlashBoot.width).toBeCloseTo(6.25);
    expect(by.Code.left).toBeCloseTo(6.25);
    expect(by.Code.width).toBeCloseTo(18.75);
    expect(by.Const.left).toBe(50);
    expect(by.Config.left + by.Config.width).toBeCloseTo(100);
    // widths are proportional to sizes
    expect(by.Const.width / by.FlashBoot.width).toBeCloseTo(4);
    expect(map.bars.some((b) => b.overlaps)).toBe(false);
  });

  it('shows the unused range between Code and Const as a gap', () => {
    const map = layoutFlashMap([region('FlashBoot', 0, 0x10000), region('Code', 0x10000, 0x30000), region('Const', 0x80000, 0x80000)])!;
    expect(map.gaps).toHaveLength(1);
    expect(map.gaps[0]).toMatchObject({ start: 0x40000, end: 0x80000 });
    expect(map.gaps[0].left).toBeCloseTo(25);
    expect(map.gaps[0].width).toBeCloseTo(25);
  });

  it('flags regions that overlap, and only those', () => {
    const map = layoutFlashMap([region('FlashBoot', 0x1000, 0x10000), region('Code', 0x11000, 0x2000), region('Const', 0x12000, 0x1000), region('Config', 0x20000, 0x100)])!;
    const flagged = map.bars.filter((b) => b.overlaps).map((b) => b.name);
    expect(flagged).toEqual(['Code', 'Const']);
  });

  it('starts at the lowest region, also when a Const lies below the code', () => {
    const map = layoutFlashMap([region('Const', 0x8000, 0x8000), region('FlashBoot', 0x10000, 0x10000), region('Code', 0x20000, 0)])!;
    expect(map.start).toBe(0x8000);
    expect(map.bars[0].left).toBe(0);
    // a zero-size Code region sits at its address with no width
    const code = map.bars.find((b) => b.name === 'Code')!;
    expect(code.width).toBe(0);
    expect(code.left).toBeCloseTo(100);
  });

  it('keeps the end past 4 GiB instead of wrapping it to a small address', () => {
    const map = layoutFlashMap([region('FlashBoot', 0xffff0000, 0x10000), region('Code', 0x0, 0x10)])!;
    expect(map.end).toBe(0x100000000);
    expect(map.bars.every((b) => b.width >= 0 && b.left >= 0 && b.left <= 100)).toBe(true);
  });

  it('has no layout without regions', () => {
    expect(layoutFlashMap([])).toBeNull();
  });

  it('puts ticks on round addresses within the axis', () => {
    const ticks = addressTicks(0, 0x100000, 6);
    expect(ticks.length).toBeLessThanOrEqual(7);
    expect(ticks[0]).toEqual({ addr: 0, at: 0 });
    expect(ticks.every((t) => t.addr % 0x40000 === 0)).toBe(true);
    expect(ticks[ticks.length - 1].at).toBeLessThanOrEqual(100);
  });
});
