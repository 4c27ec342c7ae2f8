import { describe, expect, it } from 'vitest';
import { bootLoaderLocations, deviceKind, deviceTitle, hidSummary, listingKey, locationText, otherBootLoaders, reconcileSelection } from '../src/lib/devices';
import type { UsbDeviceInfo } from '../src/lib/types';

const dev = (bus: number, address: number, vendor_id: number, product_id: number, product = ''): UsbDeviceInfo => ({
  bus,
  address,
  vendor_id,
  product_id,
  manufacturer: '',
  product,
  serial: '',
  interfaces: [],
  hid_interface: null,
  hid_control_only: false,
});

describe('devices', () => {
  it('tells normal mode from the boot loader', () => {
    expect(deviceKind(dev(1, 2, 0x8888, 0))).toBe('sdk');
    expect(deviceKind(dev(1, 2, 0x8888, 0x2244))).toBe('sdk');
    expect(deviceKind(dev(1, 2, 0, 0x2244))).toBe('boot');
    expect(deviceKind(dev(1, 2, 0x2244, 0))).toBe('other');
  });

  it('names devices and their location as the native side writes it', () => {
    expect(locationText(dev(1, 7, 0, 0x2244))).toBe('1:7');
    expect(deviceTitle(dev(1, 7, 0x8888, 1, 'DSP-408'))).toBe('DSP-408');
    expect(deviceTitle(dev(1, 7, 0x8888, 1))).toBe('Unnamed Device');
    expect(hidSummary({ ...dev(1, 7, 0x8888, 1), hid_interface: 2, hid_control_only: true })).toBe('interface 2 (control pipe only)');
    expect(hidSummary(dev(1, 7, 0x8888, 1))).toBe('none');
  });

  it('keeps the selection on its location and says when it is gone', () => {
    const a = dev(1, 7, 0x8888, 1, 'old');
    const refreshed = dev(1, 7, 0x8888, 1, 'new');
    expect(reconcileSelection(a, [dev(1, 3, 0, 0x2244), refreshed])).toEqual({ device: refreshed, present: true });
    expect(reconcileSelection(a, [dev(1, 9, 0, 0x2244)])).toEqual({ device: a, present: false });
    expect(reconcileSelection(null, [a])).toEqual({ device: null, present: false });
  });

  // Every USB reset gives the controller a new address: the selection
  // follows vendor, product and serial, and never switches to another device.
  const withSerial = (d: UsbDeviceInfo, serial: string): UsbDeviceInfo => ({ ...d, serial });
  const chosen = withSerial(dev(1, 5, 0x8888, 1, 'DSP'), 'SN-1');
  it.each([
    ['back at a new address', [withSerial(dev(1, 9, 0x8888, 1, 'DSP'), 'SN-1')], '1:9', true],
    ['same place, serial not read this time', [dev(1, 5, 0x8888, 1, 'DSP')], '1:5', true],
    ['another controller at its old address', [withSerial(dev(1, 5, 0x8888, 1, 'DSP'), 'SN-2')], '1:5', false],
    ['its boot loader at its old address', [dev(1, 5, 0, 0x2244)], '1:5', false],
    ['same serial, other product', [withSerial(dev(1, 9, 0x8888, 2, 'DSP'), 'SN-1')], '1:5', false],
    ['two with the same serial: ambiguous', [withSerial(dev(1, 8, 0x8888, 1), 'SN-1'), withSerial(dev(1, 9, 0x8888, 1), 'SN-1')], '1:5', false],
  ])('%s', (_name, list, at, present) => {
    const r = reconcileSelection(chosen, list as UsbDeviceInfo[]);
    expect([locationText(r.device!), r.present]).toEqual([at, present]);
    if (!present) expect(r.device).toBe(chosen);
  });

  it('without a serial number it follows nobody to another address', () => {
    const a = dev(1, 5, 0x8888, 1, 'DSP');
    expect(reconcileSelection(a, [dev(1, 9, 0x8888, 1, 'DSP')])).toEqual({ device: a, present: false });
  });

  it('names the boot loaders other than the chosen device', () => {
    const list = [dev(1, 5, 0x8888, 1), dev(2, 8, 0, 0x2244), dev(1, 6, 0, 0x2244)];
    expect(otherBootLoaders(list, list[0]).map(locationText)).toEqual(['2:8', '1:6']);
    expect(otherBootLoaders(list, list[2]).map(locationText)).toEqual(['2:8']);
    expect(otherBootLoaders(list, null).map(locationText)).toEqual(['2:8', '1:6']);
  });

  it('lists the boot loaders already present as known locations', () => {
    expect(bootLoaderLocations([dev(1, 7, 0x8888, 1), dev(2, 3, 0, 0x2244), dev(1, 12, 0, 0x2244)])).toEqual(['2:3', '1:12']);
  });

  it('keys a listing by what it shows, whatever order the members arrive in', () => {
    const a = { ...dev(1, 5, 0x8888, 1, 'DSP'), interfaces: [{ number: 0, class: 3, subclass: 0, protocol: 0, endpoints: 1 }], hid_interface: 0 };
    // The same record with its members in another order.
    const shuffled = Object.fromEntries(Object.entries(a).reverse()) as unknown as UsbDeviceInfo;
    shuffled.interfaces = [{ endpoints: 1, protocol: 0, subclass: 0, class: 3, number: 0 }];
    expect(JSON.stringify(shuffled)).not.toBe(JSON.stringify(a));
    expect(listingKey([shuffled])).toBe(listingKey([a]));
    // Any shown difference is a different key.
    for (const changed of [
      { ...a, address: 6 },
      { ...a, serial: 'X' },
      { ...a, hid_control_only: true },
      { ...a, interfaces: [{ ...a.interfaces[0], endpoints: 0 }] },
    ]) {
      expect(listingKey([changed])).not.toBe(listingKey([a]));
    }
    expect(listingKey([a, a])).not.toBe(listingKey([a]));
  });
});
