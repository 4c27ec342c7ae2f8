import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';

// The text colours of the page's own class lists, checked for 4.5:1 against
// what they are drawn on, in the colours of the Tailwind palette the page is
// built with. A class list that sets both a background and a text colour is
// checked as that pair (in each of its states: hover, disabled, placeholder);
// a text colour alone must read on every surface the page puts text on. The
// window tests measure the same on the screen; this catches the states they
// do not reach (a failed flash, a rare badge) at every unit-test run.

const theme = readFileSync(new URL('../node_modules/tailwindcss/theme.css', import.meta.url), 'utf8');
const sources = import.meta.glob(['../src/**/*.ts', '!../src/dev/**'], { query: '?raw', import: 'default', eager: true }) as Record<string, string>;

type Rgb = [number, number, number];

function oklchToRgb(l: number, c: number, hDeg: number): Rgb {
  const h = (hDeg * Math.PI) / 180;
  const a = c * Math.cos(h);
  const b = c * Math.sin(h);
  const l_ = (l + 0.3963377774 * a + 0.2158037573 * b) ** 3;
  const m_ = (l - 0.1055613458 * a - 0.0638541728 * b) ** 3;
  const s_ = (l - 0.0894841775 * a - 1.291485548 * b) ** 3;
  const lin = [
    4.0767416621 * l_ - 3.3077115913 * m_ + 0.2309699292 * s_,
    -1.2684380046 * l_ + 2.6097574011 * m_ - 0.3413193965 * s_,
    -0.0041960863 * l_ - 0.7034186147 * m_ + 1.707614701 * s_,
  ];
  const encode = (x: number): number => {
    const v = Math.min(Math.max(x, 0), 1);
    return v <= 0.0031308 ? 12.92 * v : 1.055 * v ** (1 / 2.4) - 0.055;
  };
  return lin.map(encode) as Rgb;
}

const PALETTE = new Map<string, Rgb>();
for (const m of theme.matchAll(/--color-([a-z]+-\d+):\s*oklch\(([\d.]+)% ([\d.]+) ([\d.]+)\)/g)) {
  PALETTE.set(m[1], oklchToRgb(Number(m[2]) / 100, Number(m[3]), Number(m[4])));
}
PALETTE.set('white', [1, 1, 1]);
PALETTE.set('black', [0, 0, 0]);

function luminance([r, g, b]: Rgb): number {
  const lin = (v: number): number => (v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

function ratio(a: Rgb, b: Rgb): number {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

interface Colour {
  rgb: Rgb;
  alpha: number;
}

const over = (top: Colour, under: Rgb): Rgb => top.rgb.map((v, i) => v * top.alpha + under[i] * (1 - top.alpha)) as Rgb;

/** "text-slate-400", "hover:bg-sky-800", "bg-emerald-500/10": kind, state, colour; null for other classes. */
function colourClass(token: string): { kind: 'text' | 'bg'; state: string; colour: Colour; name: string } | null {
  const m = /^(?:(.*):)?(text|bg)-([a-z]+(?:-\d+)?)(?:\/(\d+))?$/.exec(token);
  if (!m) return null;
  const rgb = PALETTE.get(m[3]);
  if (!rgb) return null;
  return { kind: m[2] as 'text' | 'bg', state: m[1] ?? '', colour: { rgb, alpha: m[4] ? Number(m[4]) / 100 : 1 }, name: token };
}

// What text sits on when its own class list sets no background: the page,
// the cards and panels, and the lightest, buttons and hovered rows.
const SURFACES = ['slate-950', 'slate-900', 'slate-800'];
// What a translucent background of a class list is laid over.
const UNDER = ['slate-950', 'slate-900'];

interface Pair {
  where: string;
  text: string;
  bg: string;
  ratio: number;
}

function pairsOf(where: string, classes: string): Pair[] {
  const found = classes.split(/\s+/).map(colourClass).filter((c) => c !== null);
  const texts = found.filter((c) => c.kind === 'text');
  if (texts.length === 0) return [];
  const bgs = found.filter((c) => c.kind === 'bg');
  const states = new Set(['', ...found.map((c) => c.state)]);
  const out: Pair[] = [];
  for (const state of states) {
    const text = texts.find((c) => c.state === state) ?? texts.find((c) => c.state === '');
    if (!text) continue;
    const bg = bgs.find((c) => c.state === state) ?? bgs.find((c) => c.state === '');
    const grounds: [string, Rgb][] = !bg
      ? SURFACES.map((s) => [s, PALETTE.get(s)!])
      : bg.colour.alpha === 1
        ? [[bg.name, bg.colour.rgb]]
        : UNDER.map((u) => [`${bg.name} over ${u}`, over(bg.colour, PALETTE.get(u)!)]);
    for (const [name, ground] of grounds) {
      out.push({ where, text: text.name, bg: name, ratio: ratio(over(text.colour, ground), ground) });
    }
  }
  return out;
}

/** Every string literal of the page's sources that holds a text colour class, with its pairs. */
function allPairs(): Pair[] {
  const out: Pair[] = [];
  for (const [file, text] of Object.entries(sources)) {
    for (const m of text.matchAll(/(['"`])((?:(?!\1)[^\\\n]|\\.)*)\1/g)) {
      out.push(...pairsOf(file.replace('../src/', ''), m[2].replace(/\$\{[^}]*\}/g, ' ')));
    }
  }
  return out;
}

describe('text contrast', () => {
  it('computes the palette as the screen shows it', () => {
    // Values a WebKit canvas gives for these classes, to one unit in 255.
    const rgb255 = (name: string): number[] => PALETTE.get(name)!.map((v) => Math.round(v * 255));
    expect(rgb255('sky-700')).toEqual([0, 105, 168]);
    expect(rgb255('slate-400')).toEqual([144, 161, 185]);
    expect(ratio([1, 1, 1], [0, 0, 0])).toBeCloseTo(21, 5);
  });

  it.each([
    // class list, whether every pair in it reaches 4.5:1
    ['text-slate-500', false],
    ['text-slate-400', true],
    ['bg-sky-600 text-white', false],
    ['bg-sky-700 text-white hover:bg-sky-500', false],
    ['bg-sky-700 text-white enabled:hover:bg-sky-800', true],
    ['bg-slate-800 disabled:bg-slate-700 text-slate-100 disabled:text-slate-400', false],
    ['bg-slate-950 text-slate-100 placeholder:text-slate-600', false],
    ['bg-amber-500/80 text-white/90', false],
  ])('judges %j (passes: %s)', (classes, passes) => {
    const pairs = pairsOf('case', classes);
    expect(pairs.length).toBeGreaterThan(0);
    expect(pairs.every((p) => p.ratio >= 4.5)).toBe(passes);
  });

  it('is at least 4.5:1 for every text colour the page uses', () => {
    const pairs = allPairs();
    // The scan does see the page's class lists.
    expect(pairs.length).toBeGreaterThan(100);
    expect(Object.keys(sources)).toContain('../src/ui.ts');
    const low = pairs.filter((p) => p.ratio < 4.5).map((p) => `${p.where}: ${p.text} on ${p.bg}: ${p.ratio.toFixed(2)}`);
    expect([...new Set(low)]).toEqual([]);
  });
});
