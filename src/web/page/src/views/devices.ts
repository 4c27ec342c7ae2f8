import { invoke } from '../bridge';
import { fill, h, icon, ICONS } from '../dom';
import { createPoller } from '../lib/poller';
import { errorText, hex8, vidPid } from '../lib/format';
import { deviceKind, deviceTitle, hidSummary, interfaceClassName, kindLabel, listingKey, locationText } from '../lib/devices';
import type { UsbDeviceInfo } from '../lib/types';
import { getState, selectDevice, setDevices, setListError, subscribe } from '../state';
import { badge, button } from '../ui';

export const DEVICE_REFRESH_MS = 2000;

export function devicesView(): HTMLElement {
  const list = h('ul', { class: 'space-y-2', id: 'device-list', 'aria-label': 'Attached controllers' });
  const status = h('p', { class: 'text-xs text-slate-400', id: 'device-status' });
  const refresh = button('Refresh', () => poller.kick(), 'ghost', { id: 'device-refresh', title: 'List the attached controllers now' }, ICONS.refresh);

  const poller = createPoller({
    task: () => invoke<UsbDeviceInfo[]>('list_devices'),
    intervalMs: DEVICE_REFRESH_MS,
    errorIntervalMs: DEVICE_REFRESH_MS,
    onResult: (devs) => setDevices(devs),
    onError: (e) => setListError(errorText(e)),
  });

  // The list is rebuilt only when what it shows changed, so that a periodic
  // listing does not replace the buttons under the user's pointer.
  let shown = '';
  subscribe((s) => {
    // Listing opens every device; while a flash runs the list stays as it was.
    if (s.flashing && poller.running) poller.stop();
    if (!s.flashing && !poller.running) poller.start();
    refresh.disabled = s.flashing;
    render();
  });

  function render(): void {
    const s = getState();
    const locked = s.flashing || s.confirming;
    const key = JSON.stringify([listingKey(s.devices), s.selected && locationText(s.selected), s.listedAt === null && !s.listError, locked]);
    if (key !== shown) {
      shown = key;
      renderList(s);
    }
    renderStatus(s);
  }

  function renderList(s: ReturnType<typeof getState>): void {
    if (s.devices.length === 0) {
      fill(
        list,
        h(
          'li',
          { class: 'rounded-lg border border-dashed border-slate-700 px-4 py-6 text-center text-sm text-slate-400' },
          icon([...ICONS.usb], 'mx-auto mb-2 size-6 text-slate-400'),
          s.listedAt === null && !s.listError ? 'Looking for controllers…' : 'No controller attached',
          h('span', { class: 'mt-1 block text-xs text-slate-400' }, 'Connect an Arvello controller over USB (normal mode 8888:xxxx or boot loader 0000:2244).'),
        ),
      );
    } else {
      // While a flash runs or is being confirmed the choice cannot change.
      const locked = s.flashing || s.confirming;
      fill(list, s.devices.map((d) => deviceItem(d, s.selected !== null && s.selected.bus === d.bus && s.selected.address === d.address, locked)));
    }
  }

  function renderStatus(s: ReturnType<typeof getState>): void {
    status.dataset.listedAt = s.listedAt === null ? '' : String(s.listedAt);
    if (s.listError) {
      status.className = 'text-xs text-rose-300';
      status.textContent = `Listing failed: ${s.listError}`;
    } else if (s.flashing) {
      status.className = 'text-xs text-amber-300';
      status.textContent = 'Paused while flashing';
    } else {
      status.className = 'text-xs text-slate-400';
      status.textContent =
        s.listedAt === null ? '' : `${s.devices.length} controller${s.devices.length === 1 ? '' : 's'} · updated ${new Date(s.listedAt).toLocaleTimeString()}`;
    }
  }

  return h(
    'div',
    { class: 'flex h-full flex-col' },
    h(
      'div',
      { class: 'flex items-center justify-between px-4 pb-2 pt-4' },
      h('h2', { class: 'text-xs font-semibold uppercase tracking-widest text-slate-400' }, 'Devices'),
      refresh,
    ),
    h('div', { class: 'min-h-0 flex-1 overflow-y-auto px-3 pb-3' }, list),
    h('div', { class: 'border-t border-slate-800 px-4 py-2' }, status),
  );
}

function deviceItem(d: UsbDeviceInfo, selected: boolean, locked: boolean): HTMLElement {
  const kind = deviceKind(d);
  const base = 'group w-full rounded-lg border px-3 py-2.5 text-left transition-colors';
  const look = selected ? 'border-sky-500/70 bg-sky-500/10 ring-1 ring-sky-500/40' : 'border-slate-800 bg-slate-900/60 hover:border-slate-600 disabled:hover:border-slate-800';
  return h(
    'li',
    null,
    h(
      'button',
      {
        type: 'button',
        class: `${base} ${look}`,
        'data-location': locationText(d),
        'data-kind': kind,
        'aria-pressed': selected ? 'true' : 'false',
        disabled: locked,
        title: locked ? 'The choice is held while a flash runs or is being confirmed' : undefined,
        onclick: () => selectDevice(d),
      },
      h(
        'div',
        { class: 'flex items-center justify-between gap-2' },
        h('span', { class: 'truncate text-sm font-medium text-slate-100' }, deviceTitle(d)),
        h('span', { class: 'shrink-0' }, badge(kindLabel[kind], kind === 'sdk' ? 'good' : kind === 'boot' ? 'warn' : 'neutral')),
      ),
      h(
        'div',
        { class: 'mt-1 flex items-center gap-3 font-mono text-xs text-slate-400' },
        h('span', { class: 'text-slate-200' }, vidPid(d.vendor_id, d.product_id)),
        h('span', null, `bus ${d.bus} · addr ${d.address}`),
      ),
      d.manufacturer || d.serial
        ? h(
            'div',
            { class: 'mt-1 truncate text-xs text-slate-400' },
            [d.manufacturer, d.serial ? `S/N ${d.serial}` : ''].filter(Boolean).join(' · '),
          )
        : null,
      h(
        'div',
        { class: 'mt-2 flex flex-wrap gap-1' },
        d.interfaces.length === 0
          ? h('span', { class: 'text-xs text-slate-400' }, 'no interfaces read')
          : d.interfaces.map((i) =>
              h(
                'span',
                {
                  class: `rounded px-1.5 py-0.5 font-mono text-[0.68rem] ${i.class === 3 ? 'bg-sky-500/15 text-sky-200' : 'bg-slate-800 text-slate-400'}`,
                  title: `class 0x${hex8(i.class)} subclass 0x${hex8(i.subclass)} protocol 0x${hex8(i.protocol)}, ${i.endpoints} endpoint(s)`,
                },
                `IF${i.number} ${interfaceClassName(i.class)} ${hex8(i.subclass)}/${hex8(i.protocol)} · ${i.endpoints} ep`,
              ),
            ),
      ),
      h('div', { class: 'mt-1.5 text-xs text-slate-400' }, `HID: ${hidSummary(d)}`),
    ),
  );
}
