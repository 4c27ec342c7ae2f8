import { describe, expect, it } from 'vitest';
import { tabKeyTarget } from '../src/lib/tabs';

describe('tab list keys', () => {
  it.each([
    // key, from, count, to
    ['ArrowRight', 0, 5, 1],
    ['ArrowRight', 4, 5, 0],
    ['ArrowLeft', 2, 5, 1],
    ['ArrowLeft', 0, 5, 4],
    ['Home', 3, 5, 0],
    ['End', 1, 5, 4],
    ['ArrowRight', 0, 1, 0],
    ['ArrowLeft', 0, 1, 0],
  ])('%s from tab %i of %i goes to tab %i', (key, from, count, to) => {
    expect(tabKeyTarget(key, from, count)).toBe(to);
  });

  it.each(['ArrowUp', 'ArrowDown', 'Tab', 'Enter', ' ', 'a'])('leaves %j to the browser', (key) => {
    expect(tabKeyTarget(key, 2, 5)).toBeNull();
  });

  it('moves from a known tab when the current one is out of range, and not at all without tabs', () => {
    expect(tabKeyTarget('ArrowRight', -1, 3)).toBe(1);
    expect(tabKeyTarget('ArrowLeft', 7, 3)).toBe(1);
    expect(tabKeyTarget('Home', 0, 0)).toBeNull();
  });
});
