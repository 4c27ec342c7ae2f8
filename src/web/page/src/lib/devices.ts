import type { UsbDeviceInfo } from './types';
import { vidPid } from './format';

export type DeviceKind = 'sdk' | 'boot' | 'other';

export const SDK_VENDOR_ID = 0x8888;
export const BOOT_VENDOR_ID = 0x0000;
export const BOOT_PRODUCT_ID = 0x2244;

export function deviceKind(d: Pick<UsbDeviceInfo, 'vendor_id' | 'product_id'>): DeviceKind {
  if (d.vendor_id === SDK_VENDOR_ID) return 'sdk';
  if (d.vendor_id === BOOT_VENDOR_ID && d.product_id === BOOT_PRODUCT_ID) return 'boot';
  return 'other';
}

export const kindLabel: Record<DeviceKind, string> = {
  sdk: 'Normal mode',
  boot: 'Boot loader',
  other: 'Other device',
};

/** "bus:address" in decimal, the form the native side compares. */
export function locationText(d: Pick<UsbDeviceInfo, 'bus' | 'address'>): string {
  return `${d.bus}:${d.address}`;
}

export function deviceTitle(d: UsbDeviceInfo): string {
  if (d.product) return d.product;
  return deviceKind(d) === 'boot' ? 'Arvello boot loader' : 'Unnamed Device';
}

export function deviceSubtitle(d: UsbDeviceInfo): string {
  return `${vidPid(d.vendor_id, d.product_id)} · bus ${d.bus} addr ${d.address}`;
}

const CLASS_NAMES: Record<number, string> = {
  0x00: 'Per-interface',
  0x01: 'Audio',
  0x02: 'CDC',
  0x03: 'HID',
  0x05: 'Physical',
  0x06: 'Image',
  0x07: 'Printer',
  0x08: 'Mass storage',
  0x09: 'Hub',
  0x0a: 'CDC data',
  0x0e: 'Video',
  0xdc: 'Diagnostic',
  0xe0: 'Wireless',
  0xef: 'Miscellaneous',
  0xfe: 'App specific',
  0xff: 'Vendor specific',
};

export function interfaceClassName(cls: number): string {
  return CLASS_NAMES[cls] ?? `Class 0x${cls.toString(16).padStart(2, '0')}`;
}

/** A one-line description of the HID interface of a device. */
export function hidSummary(d: UsbDeviceInfo): string {
  if (d.hid_interface === null) return 'none';
  return `interface ${d.hid_interface}${d.hid_control_only ? ' (control pipe only)' : ''}`;
}

/**
 * Whether two records may be the same device: vendor and product ID equal,
 * and the serial numbers equal where both were read (a device that could
 * not be opened is listed with empty texts).
 */
export function mayBeSameDevice(a: UsbDeviceInfo, b: UsbDeviceInfo): boolean {
  return a.vendor_id === b.vendor_id && a.product_id === b.product_id && (a.serial === b.serial || !a.serial || !b.serial);
}

/**
 * After a new listing, the selection stays on the device at the same
 * location when that is still the same device (its record is refreshed).
 * A controller that came back at another address (every USB reset gives a
 * new one) is followed by vendor, product and serial number when exactly one
 * listed device has them. Otherwise the selection is kept as "gone", so that
 * the panels can say so instead of silently switching to another device.
 */
export function reconcileSelection(
  selected: UsbDeviceInfo | null,
  list: UsbDeviceInfo[],
): { device: UsbDeviceInfo | null; present: boolean } {
  if (!selected) return { device: null, present: false };
  const same = list.find((d) => d.bus === selected.bus && d.address === selected.address);
  if (same && mayBeSameDevice(same, selected)) return { device: same, present: true };
  if (selected.serial) {
    const moved = list.filter((d) => d.vendor_id === selected.vendor_id && d.product_id === selected.product_id && d.serial === selected.serial);
    if (moved.length === 1) return { device: moved[0], present: true };
  }
  return { device: selected, present: false };
}

/** The boot loaders of a listing other than `except` (the controller about to be flashed). */
export function otherBootLoaders(list: UsbDeviceInfo[], except: UsbDeviceInfo | null): UsbDeviceInfo[] {
  return list.filter((d) => deviceKind(d) === 'boot' && !(except && d.bus === except.bus && d.address === except.address));
}

/** Locations of the boot loaders in a listing: the "known" list of a wait. */
export function bootLoaderLocations(list: UsbDeviceInfo[]): string[] {
  return list.filter((d) => deviceKind(d) === 'boot').map(locationText);
}

/**
 * What a device list shows, as one text: equal for two listings exactly when
 * they show the same. Built field by field, so the order in which the
 * members of the records arrive does not matter.
 */
export function listingKey(list: readonly UsbDeviceInfo[]): string {
  return JSON.stringify(
    list.map((d) => [
      d.bus,
      d.address,
      d.vendor_id,
      d.product_id,
      d.manufacturer,
      d.product,
      d.serial,
      d.hid_interface,
      d.hid_control_only,
      d.interfaces.map((i) => [i.number, i.class, i.subclass, i.protocol, i.endpoints]),
    ]),
  );
}
