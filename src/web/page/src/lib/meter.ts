// Scaling of the level meters. A level of 0 dBFS is the top of the normal
// range; the controller can report more (up to about +54 dB) and a silent
// channel reports -100 dB.

export const METER_FLOOR_DB = -60;
export const METER_CEIL_DB = 6;
/** Compression reduction meter: 0 dB (none) to this many dB. */
export const GR_MAX_DB = 30;

export type Zone = 'off' | 'low' | 'mid' | 'high' | 'over';

/** Position of a level on the meter, 0 (floor or below) to 1 (ceiling or above). */
export function meterFraction(db: number | null, floor = METER_FLOOR_DB, ceil = METER_CEIL_DB): number {
  if (db === null || !Number.isFinite(db)) return 0;
  if (db <= floor) return 0;
  if (db >= ceil) return 1;
  return (db - floor) / (ceil - floor);
}

/** Colour zone of a level, as studio meters show it. */
export function levelZone(db: number | null): Zone {
  if (db === null || !Number.isFinite(db) || db <= METER_FLOOR_DB) return 'off';
  if (db > -0.5) return 'over';
  if (db > -6) return 'high';
  if (db > -18) return 'mid';
  return 'low';
}

/**
 * The native side reports exactly 100 dB of reduction when the gate word is
 * 0, which means the controller gave no reading (no real word converts to
 * exactly 100 in 32-bit floating point).
 */
export const GR_NO_READING_DB = 100;

export function isNoReading(db: number | null): boolean {
  return db === GR_NO_READING_DB;
}

/** Fraction of the reduction meter: nothing drawn without a reading. */
export function reductionFraction(db: number | null): number {
  if (db === null || !Number.isFinite(db) || db <= 0 || isNoReading(db)) return 0;
  return Math.min(db, GR_MAX_DB) / GR_MAX_DB;
}

/** The reduction as text: "no reading" for the gate word 0, else as formatDb. */
export function formatReduction(db: number | null): string {
  return isNoReading(db) ? 'no reading' : formatDb(db);
}

/** "-6.0", "+3.2", "-∞" for silence, "—" for a value that was not a number. */
export function formatDb(db: number | null): string {
  if (db === null || !Number.isFinite(db)) return '—';
  if (db <= -100) return '-∞';
  const r = Math.round(db * 10) / 10;
  const s = (Object.is(r, -0) ? 0 : r).toFixed(1);
  return r > 0 ? `+${s}` : s;
}

/** Scale marks of a level meter, with their positions. */
export function meterTicks(steps: number[] = [-60, -48, -36, -24, -18, -12, -6, -3, 0, 6]): { db: number; at: number }[] {
  return steps.map((db) => ({ db, at: meterFraction(db) }));
}

export interface MeterChannel {
  key: 'in_l' | 'in_r' | 'out_l' | 'out_r' | 'out_sub' | 'out_cen' | 'out_mon';
  label: string;
  group: 'Inputs' | 'Outputs';
}

export const METER_CHANNELS: MeterChannel[] = [
  { key: 'in_l', label: 'In L', group: 'Inputs' },
  { key: 'in_r', label: 'In R', group: 'Inputs' },
  { key: 'out_l', label: 'Out L', group: 'Outputs' },
  { key: 'out_r', label: 'Out R', group: 'Outputs' },
  { key: 'out_sub', label: 'Sub', group: 'Outputs' },
  { key: 'out_cen', label: 'Centre', group: 'Outputs' },
  { key: 'out_mon', label: 'Monitor', group: 'Outputs' },
];
