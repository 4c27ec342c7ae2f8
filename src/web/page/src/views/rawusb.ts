import { invoke } from '../bridge';
import { fill, h, ICONS } from '../dom';
import { descriptorArgs, getReportArgs, paddedLength, REPORT_KINDS, resetArgs, sendReportArgs, waitArgs, type ReportKind } from '../lib/args';
import { bootLoaderLocations, deviceTitle, locationText } from '../lib/devices';
import { errorText, hexText, parseHexBytes, vidPid } from '../lib/format';
import type { ResetToBootResult, UsbDeviceInfo } from '../lib/types';
import { getState, selectDevice, setDevices, subscribe } from '../state';
import { badge, busy, button, card, checkbox, field, input, kvTable, readBytesInto, select, statusLine, textarea } from '../ui';

export function rawUsbView(): HTMLElement {
  return h(
    'div',
    { class: 'grid grid-cols-1 gap-4 xl:grid-cols-2' },
    descriptorCard(),
    getReportCard(),
    sendReportCard(),
    resetCard(),
  );
}

function descriptorCard(): HTMLElement {
  const out = h('div', { id: 'descriptor-out' });
  const st = statusLine();
  const btn = button('Read descriptor', () => void run(), 'primary', { id: 'descriptor-read' });
  async function run(): Promise<void> {
    const a = descriptorArgs(getState().selected);
    if (!a.ok) return st.set('bad', a.error);
    await readBytesInto(btn, st, out, () => invoke<number[]>('read_report_descriptor', a.value));
  }
  return card('HID report descriptor', 'Read over the control pipe (at most 512 bytes).', [st.el, out], [btn]);
}

function getReportCard(): HTMLElement {
  const kind = select(REPORT_KINDS, { id: 'get-kind', value: 'input' });
  const len = input({ id: 'get-len', value: '64', inputmode: 'numeric' });
  const out = h('div', { id: 'get-out' });
  const st = statusLine();
  const btn = button('Get report', () => void run(), 'primary', { id: 'get-run' });
  async function run(): Promise<void> {
    const a = getReportArgs(getState().selected, kind.value as ReportKind, len.value);
    if (!a.ok) return st.set('bad', a.error);
    await readBytesInto(btn, st, out, () => invoke<number[]>('get_report', a.value), (n) => `${n} bytes received`);
  }
  return card(
    'Get report',
    'GET_REPORT with report ID 0 on the HID interface.',
    [
      h('div', { class: 'grid grid-cols-2 gap-3' }, field('Report type', kind), field('Length', len, '0 asks for 1 byte; at most 4096')),
      st.el,
      out,
    ],
    [btn],
  );
}

function sendReportCard(): HTMLElement {
  const kind = select(REPORT_KINDS, { id: 'send-kind' });
  kind.value = 'output';
  const data = textarea({ id: 'send-data', placeholder: 'a5 5a f8 00 16', rows: 4 });
  const padTo = input({ id: 'send-pad', value: '64', inputmode: 'numeric' });
  const preview = h('span', { class: 'text-xs text-slate-400', id: 'send-preview' });
  const st = statusLine();
  const btn = button('Send report', () => void run(), 'primary', { id: 'send-run' });
  const updatePreview = (): void => {
    const p = parseHexBytes(data.value);
    const pad = Number(padTo.value.trim() || '0');
    if (!p.ok) {
      preview.className = 'text-xs text-rose-300';
      preview.textContent = p.error;
    } else {
      preview.className = 'text-xs text-slate-400';
      preview.textContent = Number.isFinite(pad)
        ? `${p.value.length} data byte(s) → ${paddedLength(p.value.length, pad)} byte report`
        : `${p.value.length} data byte(s)`;
    }
  };
  data.addEventListener('input', updatePreview);
  padTo.addEventListener('input', updatePreview);
  updatePreview();
  async function run(): Promise<void> {
    const a = sendReportArgs(getState().selected, kind.value as ReportKind, data.value, padTo.value);
    if (!a.ok) return st.set('bad', a.error);
    await busy(btn, async () => {
      try {
        const n = await invoke<number>('send_report', a.value);
        st.set('good', `${n} bytes transferred`);
      } catch (e) {
        st.set('bad', errorText(e));
      }
    });
  }
  return card(
    'Send report',
    'SET_REPORT; the data is padded with zero bytes to the given length.',
    [
      h('div', { class: 'grid grid-cols-2 gap-3' }, field('Report type', kind), field('Pad to', padTo, 'bytes, at most 4096')),
      field('Data (hex)', data),
      preview,
      st.el,
    ],
    [btn],
  );
}

function resetCard(): HTMLElement {
  const payloadLen = input({ id: 'reset-len', value: '0', inputmode: 'numeric' });
  const timeout = input({ id: 'wait-timeout', value: '9000', inputmode: 'numeric' });
  const andWait = checkbox('Then wait for the boot loader', 'Polls for 0000:2244 and selects it when it appears.', { id: 'reset-and-wait', checked: true });
  const resetOut = h('div', { id: 'reset-out' });
  const waitOut = h('div', { id: 'wait-out' });
  const st = statusLine();
  const resetBtn = button('Reset to boot loader', () => void reset(), 'danger', { id: 'reset-run' }, ICONS.bolt);
  const waitBtn = button('Wait for boot loader', () => void wait(), 'secondary', { id: 'wait-run' });

  subscribe((s) => {
    resetBtn.disabled = s.flashing;
    waitBtn.disabled = s.flashing;
  });

  async function reset(): Promise<void> {
    const a = resetArgs(getState().selected, payloadLen.value);
    if (!a.ok) return st.set('bad', a.error);
    // Boot loaders already present are "known": the wait looks for a new one.
    const known = bootLoaderLocations(getState().devices);
    await busy([resetBtn, waitBtn], async () => {
      try {
        const r = await invoke<ResetToBootResult>('reset_to_boot', a.value);
        fill(resetOut, resetResult(r));
        st.set(r.ack ? 'good' : 'warn', r.ack ? 'The controller acknowledged (0x55).' : 'No acknowledgement (0x55) from the controller.');
        if (andWait.box.checked) await waitFor(known);
      } catch (e) {
        st.set('bad', errorText(e));
      }
    });
  }

  async function wait(): Promise<void> {
    await busy([resetBtn, waitBtn], () => waitFor(bootLoaderLocations(getState().devices)));
  }

  async function waitFor(known: string[]): Promise<void> {
    const a = waitArgs(known, timeout.value);
    if (!a.ok) return st.set('bad', a.error);
    fill(waitOut, h('p', { class: 'text-sm text-slate-400' }, `Waiting up to ${a.value.timeoutMs} ms for 0000:2244…`));
    try {
      const found = await invoke<UsbDeviceInfo | null>('wait_for_boot', a.value);
      if (found) {
        fill(waitOut, kvTable([
          ['Boot loader', `${deviceTitle(found)} ${vidPid(found.vendor_id, found.product_id)}`, 'good'],
          ['Location', `bus ${found.bus} · addr ${found.address} (${locationText(found)})`],
        ]));
        try {
          setDevices(await invoke<UsbDeviceInfo[]>('list_devices'));
        } catch {
          /* the regular refresh reports listing errors */
        }
        selectDevice(getState().devices.find((d) => d.bus === found.bus && d.address === found.address) ?? found);
      } else {
        fill(waitOut, h('p', { class: 'text-sm text-amber-300', 'data-result': 'none' }, `No boot loader appeared within ${a.value.timeoutMs} ms.`));
      }
    } catch (e) {
      fill(waitOut);
      st.set('bad', errorText(e));
    }
  }

  return card(
    'Boot loader',
    'Sends the reset-to-boot feature report (0xAA) and reads the answer back.',
    [
      h('div', { class: 'grid grid-cols-2 gap-3' }, field('Payload length', payloadLen, '0 sends 256 bytes'), field('Wait time-out (ms)', timeout)),
      andWait.el,
      st.el,
      resetOut,
      waitOut,
    ],
    [waitBtn, resetBtn],
  );
}

export function resetResult(r: ResetToBootResult): HTMLElement {
  return h(
    'div',
    { class: 'rounded-lg border border-slate-800 bg-slate-950/60 p-3', 'data-ack': String(r.ack) },
    kvTable([
      ['Sent', `${r.sent_len} bytes`],
      ['SET_REPORT', r.set_ok ? badge('ok', 'good') : badge(r.set_err ?? 'failed', 'bad')],
      ['GET_REPORT', r.get_ok ? badge('ok', 'good') : badge(r.get_err ?? 'failed', 'bad')],
      ['Reply head', h('span', { class: 'font-mono text-xs' }, hexText(r.resp_head) || '(empty)')],
      ['Acknowledged', r.ack ? badge('yes · 0x55', 'good') : badge('no', 'warn')],
    ]),
  );
}
