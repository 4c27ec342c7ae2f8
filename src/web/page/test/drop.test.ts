import { describe, expect, it } from 'vitest';
import { droppedImage, dropPaths } from '../src/lib/drop';

describe('dropped files', () => {
  it('takes the paths of the event and keeps only texts', () => {
    expect(dropPaths({ paths: ['/fw/a.mva', 3, '', '/b'], position: { x: 1, y: 2 } })).toEqual(['/fw/a.mva', '/b']);
    for (const bad of [null, undefined, {}, { paths: '/a.mva' }, 'x']) expect(dropPaths(bad)).toEqual([]);
  });

  it('inspects the first MVA file, in any letter case, else the first file', () => {
    const cases: [string[], string | null][] = [
      [['/notes.txt', '/fw/B.MVA', '/fw/a.mva'], '/fw/B.MVA'],
      [['/notes.txt', '/img.png'], '/notes.txt'],
      [['/dir.mva.bak'], '/dir.mva.bak'],
      [[], null],
    ];
    for (const [paths, expected] of cases) expect(droppedImage(paths)).toBe(expected);
  });
});
