import { describe, expect, it } from 'vitest';
import { meterValue } from '../src/lib/aria';
import { formatDb, METER_CEIL_DB, METER_FLOOR_DB } from '../src/lib/meter';

const level = (db: number | null) => meterValue(db, formatDb(db), METER_FLOOR_DB, METER_CEIL_DB);

describe('meter value for assistive technology', () => {
  it.each([
    // reading, value inside the range, words
    [-6, -6, '-6.0 dB'],
    [3.24, 3.2, '+3.2 dB'],
    [-14.000001, -14, '-14.0 dB'],
    [0, 0, '0.0 dB'],
    [54.19, METER_CEIL_DB, '+54.2 dB'],
    [-75, METER_FLOOR_DB, '-75.0 dB'],
    [-100, METER_FLOOR_DB, 'silent'],
    [null, METER_FLOOR_DB, 'no reading'],
    [Number.NaN, METER_FLOOR_DB, 'no reading'],
  ])('%s dB is %s on the meter, read as %j', (db, now, text) => {
    expect(level(db)).toEqual({ now, text });
  });

  it('adds what the value measures, and passes a shown text that is not a number on as it is', () => {
    expect(meterValue(4, '+4.0', 0, 30, ' reduction')).toEqual({ now: 4, text: '+4.0 dB reduction' });
    expect(meterValue(100, 'no reading', 0, 30, ' reduction')).toEqual({ now: 0, text: 'no reading' });
  });
});
