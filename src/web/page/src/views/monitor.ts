import { invoke } from '../bridge';
import { h } from '../dom';
import { monitorArgs } from '../lib/args';
import { deviceKind, deviceTitle, locationText } from '../lib/devices';
import { errorText } from '../lib/format';
import { meterValue, setAttr, setMeter } from '../lib/aria';
import { formatDb, formatReduction, GR_MAX_DB, isNoReading, levelZone, meterFraction, meterTicks, METER_CEIL_DB, METER_CHANNELS, METER_FLOOR_DB, reductionFraction, type Zone } from '../lib/meter';
import { createPoller } from '../lib/poller';
import type { MonitorData, UsbDeviceInfo } from '../lib/types';
import { getState, subscribe } from '../state';
import { badge, card, statusLine } from '../ui';

/** Steady reading rate of the live levels. */
export const MONITOR_INTERVAL_MS = 100;
export const MONITOR_ERROR_INTERVAL_MS = 1000;

const ZONE_BG: Record<Zone, string> = {
  off: 'bg-slate-700',
  low: 'bg-emerald-500',
  mid: 'bg-lime-400',
  high: 'bg-amber-400',
  over: 'bg-rose-500',
};

// A live level as a meter; its value is set with each reading.
function levelMeter(label: string, min: number, max: number): Record<string, string> {
  return { role: 'meter', 'aria-label': label, 'aria-valuemin': String(min), 'aria-valuemax': String(max), 'aria-valuenow': String(min), 'aria-valuetext': 'no reading' };
}

// The meters are drawn at the reading rate, without transitions: a tween
// of each change would draw every bar several times per reading. Each
// reading writes only what changed, since a write of the same text, width
// or class still has the engine lay out and draw that part again.
const BAR = 'absolute inset-y-0 left-0 rounded-sm';
const widths = new WeakMap<HTMLElement, string>();

function setWidth(el: HTMLElement, fraction: number): void {
  const w = `${(fraction * 100).toFixed(1)}%`;
  if (widths.get(el) === w) return;
  widths.set(el, w);
  el.style.width = w;
}

function setClass(el: HTMLElement, cls: string): void {
  if (el.className !== cls) el.className = cls;
}

function put(el: HTMLElement, text: string): void {
  if (el.textContent !== text) el.textContent = text;
}

function setData(el: HTMLElement, key: string, value: string): void {
  if (el.dataset[key] !== value) el.dataset[key] = value;
}

export interface PanelView {
  el: HTMLElement;
  show(): void;
  hide(): void;
}

export function monitorView(): PanelView {
  const meters = new Map<string, { track: HTMLElement; bar: HTMLElement; value: HTMLElement }>();
  const ticks = meterTicks();

  const meterRow = (key: string, label: string): HTMLElement => {
    const bar = h('div', { class: `${BAR} ${ZONE_BG.off}`, style: { width: '0%' } });
    const value = h('span', { class: 'w-16 shrink-0 text-right font-mono text-sm tabular-nums text-slate-200', 'data-meter-value': key, 'aria-hidden': 'true' }, '—');
    const track = h(
      'div',
      { class: 'relative h-4 min-w-0 flex-1 rounded-sm bg-slate-950 ring-1 ring-slate-800 contain-strict', ...levelMeter(`${label} level`, METER_FLOOR_DB, METER_CEIL_DB) },
      ticks.map((t) => h('div', { class: 'absolute inset-y-0 w-px bg-slate-800', style: { left: `${t.at * 100}%` } })),
      bar,
    );
    meters.set(key, { track, bar, value });
    return h('div', { class: 'flex items-center gap-3', 'data-meter': key }, h('span', { class: 'w-16 shrink-0 text-sm text-slate-300', 'aria-hidden': 'true' }, label), track, value);
  };

  const scale = h(
    'div',
    { class: 'ml-[4.75rem] mr-[4.75rem] relative h-4 text-[0.65rem] text-slate-400', 'aria-hidden': 'true' },
    ticks.map((t) => h('span', { class: 'absolute -translate-x-1/2 font-mono', style: { left: `${t.at * 100}%` } }, t.db > 0 ? `+${t.db}` : String(t.db))),
  );

  const groups = ['Inputs', 'Outputs'].map((g) =>
    h(
      'div',
      { class: 'space-y-2' },
      h('h3', { class: 'text-xs font-semibold uppercase tracking-widest text-slate-400' }, g),
      METER_CHANNELS.filter((c) => c.group === g).map((c) => meterRow(c.key, c.label)),
    ),
  );

  const grBar = h('div', { class: 'absolute inset-y-0 right-0 rounded-sm bg-amber-400', style: { width: '0%' } });
  const grValue = h('span', { class: 'w-16 shrink-0 text-right font-mono text-sm tabular-nums text-slate-200', id: 'gr-value', 'aria-hidden': 'true' }, '—');
  const grTrack = h(
    'div',
    { class: 'relative h-4 min-w-0 flex-1 rounded-sm bg-slate-950 ring-1 ring-slate-800 contain-strict', id: 'gr-meter', ...levelMeter('Compression gain reduction', 0, GR_MAX_DB) },
    grBar,
  );
  const peakLamp = h('span', { id: 'peak-lamp', class: 'inline-block size-4 rounded-full bg-slate-700 ring-2 ring-slate-800', 'data-on': 'false', role: 'img', 'aria-label': 'Peak off' });
  const rate = h('span', { class: 'font-mono text-xs text-slate-400', id: 'monitor-rate' }, '');
  const who = h('span', { class: 'text-xs text-slate-400', id: 'monitor-device' });
  const st = statusLine();
  let readings = 0;
  let since = -1;
  let visible = false;
  let target: UsbDeviceInfo | null = null;

  const poller = createPoller({
    task: () => {
      if (!target) return Promise.reject(new Error('Select a controller in normal mode'));
      return invoke<MonitorData>('get_monitor_data', monitorArgs(target));
    },
    intervalMs: MONITOR_INTERVAL_MS,
    errorIntervalMs: MONITOR_ERROR_INTERVAL_MS,
    onResult: (m) => {
      st.set(null);
      show(m);
    },
    onError: (e) => {
      st.set('bad', errorText(e));
      clear();
    },
  });

  function show(m: MonitorData): void {
    for (const c of METER_CHANNELS) {
      const db = m[c.key];
      const mt = meters.get(c.key)!;
      setWidth(mt.bar, meterFraction(db));
      setClass(mt.bar, `${BAR} ${ZONE_BG[levelZone(db)]}`);
      const shown = formatDb(db);
      put(mt.value, shown);
      setData(mt.value, 'db', db === null ? 'null' : String(db));
      setMeter(mt.track, meterValue(db, shown, METER_FLOOR_DB, METER_CEIL_DB));
    }
    setWidth(grBar, reductionFraction(m.comp_reduction));
    // Exactly 100 dB is the gate word 0: no reading (the value stays in the data).
    const none = isNoReading(m.comp_reduction);
    const gr = formatReduction(m.comp_reduction);
    put(grValue, gr);
    setData(grValue, 'db', m.comp_reduction === null ? 'null' : String(m.comp_reduction));
    setData(grValue, 'noReading', String(none));
    setMeter(grTrack, meterValue(none ? null : m.comp_reduction, gr, 0, GR_MAX_DB, ' reduction'));
    setData(peakLamp, 'on', String(m.peak));
    setAttr(peakLamp, 'aria-label', m.peak ? 'Peak on: over -0.5 dB on an output' : 'Peak off');
    setClass(peakLamp, `inline-block size-4 rounded-full ring-2 ${m.peak ? 'bg-rose-500 ring-rose-400/50 shadow-[0_0_12px_rgba(244,63,94,0.8)]' : 'bg-slate-700 ring-slate-800'}`);
    // The rate counts the readings after the first one of its window over
    // the time since that one: counting the first too would report one
    // reading a second too many on a one-second window.
    const now = performance.now();
    if (since < 0) {
      since = now;
      return;
    }
    readings++;
    if (now - since >= 1000) {
      put(rate, `${((readings * 1000) / (now - since)).toFixed(1)} readings/s`);
      readings = 0;
      since = now;
    }
  }

  function clear(): void {
    for (const mt of meters.values()) {
      setWidth(mt.bar, 0);
      put(mt.value, '—');
      setMeter(mt.track, meterValue(null, '—', METER_FLOOR_DB, METER_CEIL_DB));
    }
    setWidth(grBar, 0);
    put(grValue, '—');
    setMeter(grTrack, meterValue(null, '—', 0, GR_MAX_DB));
    setData(peakLamp, 'on', 'false');
    setAttr(peakLamp, 'aria-label', 'Peak off');
    rate.textContent = '';
  }

  // Polls only while the panel is shown, a normal-mode controller is chosen
  // and no flash is running.
  function update(): void {
    const s = getState();
    const d = s.selected && s.selectedPresent && deviceKind(s.selected) === 'sdk' ? s.selected : null;
    const same = d && target && d.bus === target.bus && d.address === target.address;
    if (!same) target = d;
    const should = visible && !!d && !s.flashing;
    who.textContent = d ? `${deviceTitle(d)} · ${locationText(d)}` : '';
    if (!d && visible) {
      st.set('neutral', s.selected ? `${deviceTitle(s.selected)} is not a controller in normal mode.` : 'Select a controller in normal mode to see its levels.');
      clear();
    } else if (s.flashing && visible) {
      st.set('warn', 'Paused while flashing.');
    }
    if (should && !poller.running) {
      readings = 0;
      since = -1;
      poller.start();
    } else if (!should && poller.running) {
      poller.stop();
    }
  }
  subscribe(update);
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'hidden') poller.stop();
    else update();
  });

  const el = h(
    'div',
    { class: 'space-y-4' },
    card(
      'Live levels',
      `Read from the controller about ${Math.round(1000 / MONITOR_INTERVAL_MS)} times a second while this panel is open.`,
      [st.el, h('div', { class: 'space-y-5' }, groups), scale],
      [who, rate],
    ),
    card('Dynamics', null, [
      h(
        'div',
        { class: 'flex items-center gap-3', 'data-meter': 'comp_reduction' },
        h('span', { class: 'w-16 shrink-0 text-sm text-slate-300', 'aria-hidden': 'true' }, 'Comp.'),
        grTrack,
        grValue,
      ),
      h(
        'div',
        { class: 'flex flex-wrap items-center justify-between gap-2 text-xs text-slate-400' },
        h('span', null, `Compression gain reduction, 0 to ${GR_MAX_DB} dB, drawn from the right`),
        h('span', { class: 'flex items-center gap-2 text-sm text-slate-300' }, peakLamp, 'Peak', badge('> -0.5 dB on an output', 'neutral')),
      ),
    ]),
  );

  return {
    el,
    show() {
      visible = true;
      update();
    },
    hide() {
      visible = false;
      update();
    },
  };
}
