import { invoke } from '../bridge';
import { fill, h, ICONS } from '../dom';
import { hidFeatureArgs, hidRequestArgs, hidSendArgs } from '../lib/args';
import { errorText, hex16 } from '../lib/format';
import { subscribe } from '../state';
import { badge, busy, button, card, field, input, readBytesInto, statusLine, textarea } from '../ui';

export function hidView(): HTMLElement {
  const vid = input({ id: 'hid-vid', value: '8888', placeholder: '8888' });
  const pid = input({ id: 'hid-pid', value: '', placeholder: '0001' });
  const connState = h('span', { id: 'hid-state' }, badge('not connected', 'neutral'));
  const connSt = statusLine();
  let lastPick = '';

  // Follow the chosen device's IDs unless the user has typed others.
  subscribe((s) => {
    if (!s.selected) return;
    const key = `${s.selected.vendor_id}:${s.selected.product_id}`;
    if (key === lastPick) return;
    lastPick = key;
    vid.value = hex16(s.selected.vendor_id);
    pid.value = hex16(s.selected.product_id);
  });

  const setConn = (on: boolean | null, text?: string): void => {
    fill(connState, on === null ? badge('not connected', 'neutral') : on ? badge(text ?? 'connected', 'good') : badge(text ?? 'not answering', 'warn'));
  };

  const connect = button('Connect', () => void doConnect(), 'primary', { id: 'hid-connect' }, ICONS.plug);
  const check = button('Check', () => void doCheck(), 'secondary', { id: 'hid-check' });
  const disconnect = button('Disconnect', () => void doDisconnect(), 'ghost', { id: 'hid-disconnect' });
  const all = [connect, check, disconnect];

  async function doConnect(): Promise<void> {
    const a = hidRequestArgs(vid.value, pid.value);
    if (!a.ok) return connSt.set('bad', a.error);
    await busy(all, async () => {
      try {
        const found = await invoke<boolean>('hid_request_device', a.value);
        setConn(found ? true : null);
        connSt.set(found ? 'good' : 'warn', found ? 'HID device open.' : `No HID device ${hex16(a.value.vendorId)}:${hex16(a.value.productId)} found.`);
      } catch (e) {
        connSt.set('bad', errorText(e));
      }
    });
  }
  async function doCheck(): Promise<void> {
    await busy(all, async () => {
      try {
        const alive = await invoke<boolean>('hid_check_device');
        setConn(alive ? true : false, alive ? 'connected' : 'not answering');
        connSt.set(alive ? 'good' : 'warn', alive ? 'The device answers.' : 'No device open, or it does not answer.');
      } catch (e) {
        connSt.set('bad', errorText(e));
      }
    });
  }
  async function doDisconnect(): Promise<void> {
    await busy(all, async () => {
      try {
        await invoke('hid_disconnect_device');
        setConn(null);
        connSt.set('neutral', 'Disconnected.');
      } catch (e) {
        connSt.set('bad', errorText(e));
      }
    });
  }

  // Output report.
  const outId = input({ id: 'hid-out-id', value: '0' });
  const outData = textarea({ id: 'hid-out-data', placeholder: '01 02 03' });
  const outSt = statusLine();
  const send = button('Send output report', () => void doSend(), 'primary', { id: 'hid-send' });
  async function doSend(): Promise<void> {
    const a = hidSendArgs(outId.value, outData.value);
    if (!a.ok) return outSt.set('bad', a.error);
    await busy(send, async () => {
      try {
        await invoke('hid_send_report', a.value);
        outSt.set('good', `Sent report ${a.value.reportId} with ${a.value.data.length} data byte(s).`);
      } catch (e) {
        outSt.set('bad', errorText(e));
      }
    });
  }

  // Feature report.
  const featId = input({ id: 'hid-feat-id', value: '0' });
  const featLen = input({ id: 'hid-feat-len', value: '64', inputmode: 'numeric' });
  const featOut = h('div', { id: 'hid-feat-out' });
  const featSt = statusLine();
  const read = button('Read feature report', () => void doRead(), 'primary', { id: 'hid-feat-read' });
  async function doRead(): Promise<void> {
    const a = hidFeatureArgs(featId.value, featLen.value);
    if (!a.ok) return featSt.set('bad', a.error);
    await readBytesInto(read, featSt, featOut, () => invoke<number[]>('hid_receive_feature_report', a.value));
  }

  return h(
    'div',
    { class: 'grid grid-cols-1 gap-4 xl:grid-cols-2' },
    h(
      'div',
      { class: 'xl:col-span-2' },
      card(
        'HID connection',
        'Opens the first HID device with this vendor and product ID and keeps it open.',
        [
          h('div', { class: 'grid grid-cols-[1fr_1fr_auto] items-end gap-3' }, field('Vendor ID (hex)', vid), field('Product ID (hex)', pid), h('div', { class: 'pb-1.5' }, connState)),
          connSt.el,
        ],
        all,
      ),
    ),
    card('Output report', 'Written with the report ID as its first byte.', [field('Report ID', outId), field('Data (hex)', outData), outSt.el], [send]),
    card('Feature report', 'Read from the open HID device.', [h('div', { class: 'grid grid-cols-2 gap-3' }, field('Report ID', featId), field('Length', featLen)), featSt.el, featOut], [read]),
  );
}
