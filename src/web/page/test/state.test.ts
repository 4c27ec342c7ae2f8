import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { UsbDeviceInfo } from '../src/lib/types';

const dev = (bus: number, address: number, vendor_id: number, product_id: number, serial = ''): UsbDeviceInfo => ({
  bus,
  address,
  vendor_id,
  product_id,
  manufacturer: '',
  product: '',
  serial,
  interfaces: [],
  hid_interface: null,
  hid_control_only: false,
});

// A fresh module (and so a fresh state) for every test.
let st: typeof import('../src/state');
beforeEach(async () => {
  vi.resetModules();
  st = await import('../src/state');
});

const where = (): string | null => {
  const s = st.getState();
  return s.selected ? `${s.selected.bus}:${s.selected.address}${s.selectedPresent ? '' : ' gone'}` : null;
};

describe('the choice of device', () => {
  it('cannot change while a flash is being confirmed or runs', () => {
    const a = dev(1, 5, 0x8888, 1, 'A');
    const b = dev(1, 6, 0x8888, 1, 'B');
    st.setDevices([a, b], 0);
    st.selectDevice(a);
    for (const lock of [st.setConfirming, st.setFlashing]) {
      lock(true);
      st.selectDevice(b);
      expect(where()).toBe('1:5');
      lock(false);
    }
    const before = st.getState().choice;
    st.selectDevice(b);
    expect([where(), st.getState().choice]).toEqual(['1:6', before + 1]);
  });

  it('after a flash moves to the controller that comes back, by serial or as the one new controller', () => {
    const ctrl = dev(1, 5, 0x8888, 1, 'SN-1');
    const other = dev(1, 6, 0x8888, 1, 'SN-2');
    st.setDevices([ctrl, other], 0);
    st.selectDevice(ctrl);
    // Through the reboot: the boot loader, then the controller at a new address.
    st.setAfterFlash({ kind: 'controller', serial: 'SN-1', vendorId: 0x8888, productId: 1, known: ['1:5', '1:6'], until: 10_000 });
    st.setDevices([dev(1, 7, 0, 0x2244), other], 1000);
    expect(where()).toBe('1:5 gone');
    st.setDevices([other, dev(1, 8, 0x8888, 1, 'SN-1')], 2000);
    expect([where(), st.getState().afterFlash]).toEqual(['1:8', null]);

    // From a boot loader (no serial): the one controller at a new location.
    const boot = dev(1, 9, 0, 0x2244);
    st.setDevices([other, boot], 3000);
    st.selectDevice(boot);
    st.setAfterFlash({ kind: 'controller', serial: '', vendorId: 0x8888, productId: null, known: ['1:6'], until: 20_000 });
    st.setDevices([other], 4000);
    expect(where()).toBe('1:9 gone');
    st.setDevices([other, dev(1, 10, 0x8888, 3, 'SN-9')], 5000);
    expect(where()).toBe('1:10');
  });

  it('after a flash that leaves the controller in its boot loader selects that boot loader, until the wait ends', () => {
    const ctrl = dev(1, 5, 0x8888, 1, 'SN-1');
    st.setDevices([ctrl, dev(2, 8, 0, 0x2244)], 0);
    st.selectDevice(ctrl);
    st.setAfterFlash({ kind: 'boot-loader', location: '1:7', until: 5000 });
    st.setDevices([dev(2, 8, 0, 0x2244)], 1000);
    expect(where()).toBe('1:5 gone');
    st.setDevices([dev(2, 8, 0, 0x2244), dev(1, 7, 0, 0x2244)], 2000);
    expect(where()).toBe('1:7');

    // Too late: the choice stays as it was.
    st.selectDevice(ctrl);
    st.setAfterFlash({ kind: 'boot-loader', location: '1:12', until: 5000 });
    st.setDevices([], 6000);
    expect(st.getState().afterFlash).toBe(null);
    st.setDevices([dev(1, 12, 0, 0x2244)], 7000);
    expect(where()).toBe('1:5 gone');
  });

  it('a choice of the user ends a pending move', () => {
    const a = dev(1, 5, 0x8888, 1, 'SN-1');
    st.setDevices([a], 0);
    st.setAfterFlash({ kind: 'boot-loader', location: '1:7', until: 5000 });
    st.selectDevice(a);
    st.setDevices([a, dev(1, 7, 0, 0x2244)], 1000);
    expect(where()).toBe('1:5');
  });
});
