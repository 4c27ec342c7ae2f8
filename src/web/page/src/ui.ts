import { h, icon, ICONS } from './dom';
import { errorText, hexDump, hexText } from './lib/format';

// Shared building blocks of the panels, styled with utility classes.

type Child = Parameters<typeof h>[2];

export function card(title: string, subtitle: string | null, body: Child[], actions: Child[] = [], id?: string): HTMLElement {
  return h(
    'section',
    { class: 'rounded-xl border border-slate-800 bg-slate-900/60', id },
    h(
      'header',
      // In a narrow window the actions go below the title rather than squeeze it.
      { class: 'flex flex-wrap items-start justify-between gap-x-4 gap-y-2 border-b border-slate-800 px-4 py-3' },
      h(
        'div',
        { class: 'min-w-48 flex-1' },
        h('h2', { class: 'text-sm font-semibold tracking-wide text-slate-100' }, title),
        subtitle ? h('p', { class: 'mt-0.5 text-xs text-slate-400' }, subtitle) : null,
      ),
      actions.length ? h('div', { class: 'flex shrink-0 items-center gap-2' }, actions) : null,
    ),
    h('div', { class: 'space-y-3 px-4 py-3' }, body),
  );
}

export type ButtonKind = 'primary' | 'secondary' | 'danger' | 'ghost';

const BUTTON: Record<ButtonKind, string> = {
  // White labels need the darker shades (4.5:1); hover darkens further. A
  // disabled button is told by its flat grey, its label still legible.
  primary: 'bg-sky-700 text-white enabled:hover:bg-sky-800 disabled:bg-slate-800 disabled:text-slate-400',
  secondary: 'bg-slate-800 text-slate-100 ring-1 ring-slate-700 enabled:hover:bg-slate-700 disabled:text-slate-400',
  danger: 'bg-rose-700 text-white enabled:hover:bg-rose-800 disabled:bg-slate-800 disabled:text-slate-400',
  ghost: 'text-slate-300 enabled:hover:bg-slate-800 enabled:hover:text-white disabled:text-slate-400',
};

export function button(
  label: string,
  onClick: () => void,
  kind: ButtonKind = 'secondary',
  attrs: Record<string, unknown> = {},
  iconPaths?: readonly string[],
): HTMLButtonElement {
  return h(
    'button',
    {
      type: 'button',
      class: `inline-flex items-center gap-1.5 rounded-md px-3 py-1.5 text-sm font-medium transition-colors disabled:cursor-not-allowed ${BUTTON[kind]}`,
      onclick: onClick,
      ...attrs,
    },
    iconPaths ? icon([...iconPaths]) : null,
    label,
  );
}

const INPUT =
  'w-full rounded-md border border-slate-700 bg-slate-950 px-2.5 py-1.5 text-sm text-slate-100 placeholder:text-slate-400 focus:border-sky-400';

export function input(attrs: Record<string, unknown>): HTMLInputElement {
  return h('input', { class: INPUT, spellcheck: 'false', autocomplete: 'off', ...attrs });
}

export function textarea(attrs: Record<string, unknown>): HTMLTextAreaElement {
  return h('textarea', { class: `${INPUT} font-mono`, spellcheck: 'false', rows: 3, ...attrs });
}

export function select(options: string[], attrs: Record<string, unknown> = {}): HTMLSelectElement {
  return h('select', { class: INPUT, ...attrs }, options.map((o) => h('option', { value: o }, o)));
}

export function field(label: string, control: HTMLElement, hint?: string, cls = ''): HTMLElement {
  return h(
    'label',
    { class: `block ${cls}` },
    h('span', { class: 'mb-1 block text-xs font-medium uppercase tracking-wider text-slate-400' }, label),
    control,
    hint ? h('span', { class: 'mt-1 block text-xs text-slate-400' }, hint) : null,
  );
}

export function checkbox(label: string, hint: string, attrs: Record<string, unknown> = {}): { el: HTMLElement; box: HTMLInputElement } {
  const box = h('input', { type: 'checkbox', class: 'mt-0.5 size-4 rounded border-slate-600 bg-slate-900 accent-sky-500', ...attrs });
  const el = h(
    'label',
    { class: 'flex cursor-pointer items-start gap-2.5 rounded-lg border border-slate-800 bg-slate-950/50 px-3 py-2 hover:border-slate-700' },
    box,
    h('span', null, h('span', { class: 'block text-sm text-slate-100' }, label), h('span', { class: 'block text-xs text-slate-400' }, hint)),
  );
  return { el, box };
}

export type Tone = 'neutral' | 'good' | 'warn' | 'bad' | 'info';

const BADGE: Record<Tone, string> = {
  neutral: 'bg-slate-800 text-slate-300 ring-slate-700',
  good: 'bg-emerald-500/10 text-emerald-300 ring-emerald-500/30',
  warn: 'bg-amber-500/10 text-amber-300 ring-amber-500/30',
  bad: 'bg-rose-500/10 text-rose-300 ring-rose-500/30',
  info: 'bg-sky-500/10 text-sky-300 ring-sky-500/30',
};

export function badge(text: string, tone: Tone = 'neutral', attrs: Record<string, unknown> = {}): HTMLElement {
  return h('span', { class: `inline-flex items-center rounded-full px-2 py-0.5 text-xs font-medium ring-1 ring-inset ${BADGE[tone]}`, ...attrs }, text);
}

/** A line that tells the outcome of the last action of a card. */
export function statusLine(): { el: HTMLElement; set(tone: Tone | null, text?: string): void } {
  const el = h('div', { class: 'hidden', role: 'status' });
  return {
    el,
    set(tone, text = '') {
      if (tone === null) {
        el.className = 'hidden';
        el.textContent = '';
        return;
      }
      const colours: Record<Tone, string> = {
        neutral: 'border-slate-700 bg-slate-800/50 text-slate-300',
        good: 'border-emerald-700/50 bg-emerald-950/40 text-emerald-200',
        warn: 'border-amber-700/50 bg-amber-950/40 text-amber-200',
        bad: 'border-rose-700/50 bg-rose-950/40 text-rose-200',
        info: 'border-sky-700/50 bg-sky-950/40 text-sky-200',
      };
      el.className = `flex items-start gap-2 rounded-md border px-3 py-2 text-sm ${colours[tone]}`;
      el.dataset.tone = tone;
      el.replaceChildren(
        icon([...(tone === 'bad' || tone === 'warn' ? ICONS.alert : ICONS.check)], 'mt-0.5 size-4 shrink-0'),
        h('span', { class: 'min-w-0 break-words' }, text),
      );
    },
  };
}

export function kvTable(rows: [string, Child, Tone?][]): HTMLElement {
  return h(
    'dl',
    { class: 'grid grid-cols-[max-content_1fr] gap-x-6 gap-y-1.5 text-sm' },
    rows.map(([k, v, tone]) => [
      h('dt', { class: 'text-slate-400' }, k),
      h('dd', { class: `min-w-0 break-words ${tone === 'bad' ? 'text-rose-300' : tone === 'good' ? 'text-emerald-300' : tone === 'warn' ? 'text-amber-300' : 'text-slate-100'}` }, v),
    ]),
  );
}

export function table(headers: string[], rows: Child[][], cls = ''): HTMLElement {
  return h(
    'div',
    { class: `overflow-x-auto rounded-lg border border-slate-800 ${cls}` },
    h(
      'table',
      { class: 'w-full text-left text-sm' },
      h('thead', { class: 'bg-slate-900 text-xs uppercase tracking-wider text-slate-400' }, h('tr', null, headers.map((x) => h('th', { class: 'whitespace-nowrap px-3 py-2 font-medium' }, x)))),
      h(
        'tbody',
        { class: 'divide-y divide-slate-800' },
        rows.map((r) => h('tr', { class: 'hover:bg-slate-800/40' }, r.map((c) => h('td', { class: 'whitespace-nowrap px-3 py-1.5 align-top' }, c)))),
      ),
    ),
  );
}

export function mono(text: string, cls = ''): HTMLElement {
  return h('span', { class: `font-mono text-[0.8rem] ${cls}` }, text);
}

export function pre(lines: string[] | string, attrs: Record<string, unknown> = {}): HTMLElement {
  const text = Array.isArray(lines) ? lines.join('\n') : lines;
  return h(
    'pre',
    { class: 'max-h-64 overflow-auto rounded-md border border-slate-800 bg-slate-950 px-3 py-2 font-mono text-xs leading-relaxed text-slate-300', ...attrs },
    text,
  );
}

/** Runs an action with its button disabled, so it cannot be started twice. */
export async function busy<T>(btn: HTMLButtonElement | HTMLButtonElement[], fn: () => Promise<T>): Promise<T> {
  const list = Array.isArray(btn) ? btn : [btn];
  const prev = list.map((b) => b.disabled);
  list.forEach((b) => {
    b.disabled = true;
    b.setAttribute('aria-busy', 'true');
  });
  try {
    return await fn();
  } finally {
    list.forEach((b, i) => {
      b.disabled = prev[i];
      b.removeAttribute('aria-busy');
    });
  }
}

/** Runs a call that answers bytes and shows them as a hex dump under `out`. */
export async function readBytesInto(
  btn: HTMLButtonElement,
  st: ReturnType<typeof statusLine>,
  out: HTMLElement,
  call: () => Promise<number[]>,
  describe: (n: number) => string = (n) => `${n} bytes`,
): Promise<void> {
  await busy(btn, async () => {
    try {
      const bytes = await call();
      st.set('good', describe(bytes.length));
      out.replaceChildren(pre(hexDump(bytes), { 'data-hex': hexText(bytes) }));
    } catch (e) {
      st.set('bad', errorText(e));
      out.replaceChildren();
    }
  });
}
