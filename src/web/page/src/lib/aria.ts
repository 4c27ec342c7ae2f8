// What assistive technology is told about a live level: a meter's value
// within its range, and the reading in words.

export interface MeterValue {
  now: number;
  text: string;
}

/**
 * The value of a meter from the reading in dB (null or not finite: none) and
 * the text the page shows for it. The value is kept inside [min, max] as a
 * meter requires (the bottom of the range when there is no reading); the
 * text says what the reading really is.
 */
export function meterValue(db: number | null, shown: string, min: number, max: number, suffix = ''): MeterValue {
  let text: string;
  if (shown === '—' || shown === '') text = 'no reading';
  else if (shown === '-∞') text = 'silent';
  else if (/^[+-]?\d+(\.\d+)?$/.test(shown)) text = `${shown} dB${suffix}`;
  else text = shown;
  const none = db === null || !Number.isFinite(db) || text === 'no reading';
  // To the tenth of a dB, as shown: the readings are 32-bit floats.
  return { now: none ? min : Math.round(Math.min(Math.max(db, min), max) * 10) / 10, text };
}

/** Sets an attribute only when it changes (a live meter is set ten times a second). */
export function setAttr(el: HTMLElement, name: string, value: string): void {
  if (el.getAttribute(name) !== value) el.setAttribute(name, value);
}

/** Sets the value attributes of a meter element. */
export function setMeter(el: HTMLElement, v: MeterValue): void {
  setAttr(el, 'aria-valuenow', String(v.now));
  setAttr(el, 'aria-valuetext', v.text);
}
