import './style.css';
import { h, icon, ICONS } from './dom';
import { deviceKind, deviceTitle, kindLabel, locationText } from './lib/devices';
import { vidPid } from './lib/format';
import { tabKeyTarget } from './lib/tabs';
import { loadWebFonts } from './lib/webfonts';
import { subscribe } from './state';
import { badge } from './ui';
import { devicesView } from './views/devices';
import { firmwareView } from './views/firmware';
import { flashView } from './views/flash';
import { hidView } from './views/hid';
import { monitorView, type PanelView } from './views/monitor';
import { rawUsbView } from './views/rawusb';

// The whole interface, built into #root: a device column on the left and the
// tool panels on the right.

interface Tab {
  id: string;
  label: string;
  iconPaths: readonly string[];
  panel: PanelView;
}

const still = (el: HTMLElement): PanelView => ({ el, show() {}, hide() {} });

function app(root: HTMLElement): void {
  const tabs: Tab[] = [
    { id: 'usb', label: 'Raw USB', iconPaths: ICONS.usb, panel: still(rawUsbView()) },
    { id: 'hid', label: 'HID', iconPaths: ICONS.plug, panel: still(hidView()) },
    { id: 'levels', label: 'Live levels', iconPaths: ICONS.levels, panel: monitorView() },
    { id: 'firmware', label: 'Firmware', iconPaths: ICONS.file, panel: still(firmwareView()) },
    { id: 'flash', label: 'Flash', iconPaths: ICONS.bolt, panel: still(flashView()) },
  ];

  const nav = h('nav', { class: 'flex flex-wrap gap-x-1 border-b border-slate-800 px-4', role: 'tablist', 'aria-label': 'Tools' });
  const panels = h('div', { class: 'min-h-0 flex-1 overflow-y-auto p-3 md:p-5', id: 'panels' });
  const buttons = new Map<string, HTMLButtonElement>();
  let current: Tab | null = null;

  const activate = (t: Tab): void => {
    if (current === t) return;
    current?.panel.hide();
    current = t;
    for (const [id, b] of buttons) {
      const on = id === t.id;
      b.setAttribute('aria-selected', String(on));
      // Only the chosen tab is in the Tab order; the arrow keys move between tabs.
      b.tabIndex = on ? 0 : -1;
      b.className = `-mb-px inline-flex items-center gap-2 border-b-2 px-2.5 py-2.5 text-sm font-medium transition-colors md:px-3 ${
        on ? 'border-sky-400 text-white' : 'border-transparent text-slate-400 hover:text-slate-200'
      }`;
    }
    for (const x of tabs) x.panel.el.hidden = x !== t;
    // The panels share one scroll area: each tab opens at its top, not where
    // the previous one was left.
    panels.scrollTop = 0;
    t.panel.show();
    if (location.hash !== `#${t.id}`) history.replaceState(null, '', `#${t.id}`);
  };

  const onTabKey = (e: KeyboardEvent): void => {
    if (e.altKey || e.ctrlKey || e.metaKey) return;
    const to = tabKeyTarget(e.key, tabs.findIndex((t) => t === current), tabs.length);
    if (to === null) return;
    e.preventDefault();
    activate(tabs[to]);
    buttons.get(tabs[to].id)?.focus();
  };

  for (const t of tabs) {
    const b = h(
      'button',
      { type: 'button', role: 'tab', id: `tab-${t.id}`, 'data-tab': t.id, 'aria-controls': `panel-${t.id}`, onclick: () => activate(t), onkeydown: onTabKey },
      // Without their icons the five tabs fit one row in the narrowest window.
      icon([...t.iconPaths], 'hidden size-4 md:block'),
      t.label,
    );
    buttons.set(t.id, b);
    nav.append(b);
    t.panel.el.setAttribute('role', 'tabpanel');
    t.panel.el.setAttribute('aria-labelledby', `tab-${t.id}`);
    t.panel.el.id = `panel-${t.id}`;
    panels.append(t.panel.el);
  }

  const chosen = h('div', { class: 'flex min-w-0 items-center gap-2 text-sm', id: 'chosen-device' });
  // Rebuilt only when what it shows changes: the device list is read every
  // two seconds, and each rebuild has the engine lay out and draw the header.
  let chosenKey: string | null = null;
  subscribe((s) => {
    const key = s.selected ? JSON.stringify([s.selected, s.selectedPresent]) : '';
    if (key === chosenKey) return;
    chosenKey = key;
    if (!s.selected) {
      chosen.replaceChildren(h('span', { class: 'text-slate-400' }, 'No device selected'));
      return;
    }
    const k = deviceKind(s.selected);
    chosen.replaceChildren(
      h('span', { class: 'min-w-0 break-words text-slate-200' }, deviceTitle(s.selected)),
      h('span', { class: 'shrink-0 font-mono text-xs text-slate-400' }, `${vidPid(s.selected.vendor_id, s.selected.product_id)} · ${locationText(s.selected)}`),
      h('span', { class: 'shrink-0' }, s.selectedPresent ? badge(kindLabel[k], k === 'sdk' ? 'good' : k === 'boot' ? 'warn' : 'neutral') : badge('disconnected', 'bad')),
    );
  });

  const bridgeMissing = !window.__TONVEXA__;

  root.replaceChildren(
    h(
      'div',
      { class: 'flex h-screen flex-col bg-slate-950 font-sans text-slate-200 antialiased' },
      h(
        'header',
        { class: 'flex items-center justify-between gap-4 border-b border-slate-800 bg-slate-900/80 px-4 py-2.5' },
        h(
          'div',
          { class: 'flex shrink-0 items-center gap-3' },
          h('img', { src: '/logo/144.png', alt: '', class: 'size-8 rounded-lg', width: 32, height: 32 }),
          h('div', null, h('h1', { class: 'text-base font-semibold leading-tight text-white' }, 'Tonvexa Suite'), h('p', { class: 'text-xs leading-tight text-slate-400' }, 'Arvello DSP service tool')),
        ),
        chosen,
      ),
      bridgeMissing
        ? h('div', { class: 'border-b border-rose-800 bg-rose-950/60 px-4 py-2 text-sm text-rose-200', id: 'bridge-missing' }, 'The native bridge is not available: device, file and network commands will fail.')
        : null,
      h(
        'div',
        { class: 'flex min-h-0 flex-1' },
        h('aside', { class: 'w-56 shrink-0 border-r border-slate-800 bg-slate-900/40 lg:w-72' }, devicesView()),
        h('main', { class: 'flex min-w-0 flex-1 flex-col' }, nav, panels),
      ),
    ),
  );

  const fromHash = tabs.find((t) => `#${t.id}` === location.hash);
  activate(fromHash ?? tabs[0]);
  window.addEventListener('hashchange', () => {
    const t = tabs.find((x) => `#${x.id}` === location.hash);
    if (t) activate(t);
  });
}

async function boot(): Promise<void> {
  loadWebFonts();
  if (import.meta.env.DEV && new URLSearchParams(location.search).has('mock')) {
    const { installMockBridge } = await import('./dev/mock');
    installMockBridge();
  }
  const root = document.getElementById('root');
  if (root) app(root);
}

void boot();
