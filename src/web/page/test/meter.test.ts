import { describe, expect, it } from 'vitest';
import { formatDb, formatReduction, isNoReading, levelZone, meterFraction, meterTicks, reductionFraction, METER_CEIL_DB, METER_FLOOR_DB } from '../src/lib/meter';

describe('level meter scale', () => {
  it.each([
    [null, 0],
    [Number.NaN, 0],
    [-100, 0],
    [METER_FLOOR_DB, 0],
    [METER_CEIL_DB, 1],
    [54.19, 1],
    [0, (0 - METER_FLOOR_DB) / (METER_CEIL_DB - METER_FLOOR_DB)],
    [-30, (-30 - METER_FLOOR_DB) / (METER_CEIL_DB - METER_FLOOR_DB)],
  ])('places %s dB at %s', (db, frac) => {
    expect(meterFraction(db)).toBeCloseTo(frac, 10);
  });

  it('is monotonic across the range', () => {
    let prev = -1;
    for (let db = -70; db <= 10; db += 0.5) {
      const f = meterFraction(db);
      expect(f).toBeGreaterThanOrEqual(prev);
      prev = f;
    }
  });

  it('colours by zone; -0.5 dB is not yet over, as the peak rule says', () => {
    expect(levelZone(null)).toBe('off');
    expect(levelZone(-100)).toBe('off');
    expect(levelZone(-30)).toBe('low');
    expect(levelZone(-12)).toBe('mid');
    expect(levelZone(-3)).toBe('high');
    expect(levelZone(-0.5)).toBe('high');
    expect(levelZone(-0.4)).toBe('over');
    expect(levelZone(0)).toBe('over');
  });

  it('puts the ticks on the same scale as the bars', () => {
    const ticks = meterTicks([-60, 0, 6]);
    expect(ticks.map((t) => t.at)).toEqual([0, meterFraction(0), 1]);
  });
});

describe('reduction meter', () => {
  it('shows nothing for no reduction and negative zero; a large reduction clamps', () => {
    expect(reductionFraction(0)).toBe(0);
    expect(reductionFraction(-0)).toBe(0);
    expect(reductionFraction(null)).toBe(0);
    expect(reductionFraction(15)).toBeCloseTo(0.5);
    expect(reductionFraction(99.99993)).toBe(1);
    expect(reductionFraction(186.64)).toBe(1);
  });

  // Exactly 100 dB is what the native side reports for the gate word 0.
  it.each([
    [100, 0, 'no reading', true],
    [99.99993, 1, '+100.0', false],
    [0, 0, '0.0', false],
    [-0, 0, '0.0', false],
    [null, 0, '—', false],
  ])('%s dB: fraction %s, shown as %s', (db, fraction, text, none) => {
    expect(reductionFraction(db)).toBe(fraction);
    expect(formatReduction(db)).toBe(text);
    expect(isNoReading(db)).toBe(none);
  });
});

describe('dB text', () => {
  it.each([
    [null, '—'],
    [-100, '-∞'],
    [-6.0206, '-6.0'],
    [0, '0.0'],
    [-0.04, '0.0'],
    [-0, '0.0'],
    [3.24, '+3.2'],
    [186.64, '+186.6'],
  ])('%s → %s', (db, text) => {
    expect(formatDb(db)).toBe(text);
  });
});
