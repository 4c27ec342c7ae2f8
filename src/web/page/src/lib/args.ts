import type { FlashOptions, UsbDeviceInfo } from './types';
import { err, ok, parseCount, parseHexBytes, parseNumber, parseUsbId, type Parsed } from './format';

// Arguments of the native commands, built from the page's fields. Keys and
// types are those the commands decode; a field that cannot be read gives the
// reason instead, so no call is made with a guessed value.

export type ReportKind = 'input' | 'output' | 'feature';
export const REPORT_KINDS: ReportKind[] = ['input', 'output', 'feature'];

/** Most bytes a raw USB report carries. */
export const MAX_REPORT = 4096;

type Loc = Pick<UsbDeviceInfo, 'bus' | 'address'>;

const needDevice = (d: Loc | null): Parsed<Loc> => (d ? ok(d) : err('Select a device first'));

export function descriptorArgs(d: Loc | null): Parsed<{ bus: number; address: number }> {
  const dev = needDevice(d);
  if (!dev.ok) return dev;
  return ok({ bus: dev.value.bus, address: dev.value.address });
}

export function getReportArgs(d: Loc | null, kind: ReportKind, lenText: string) {
  const dev = needDevice(d);
  if (!dev.ok) return dev;
  const len = parseCount(lenText, 'Length', 0, MAX_REPORT);
  if (!len.ok) return len;
  return ok({ bus: dev.value.bus, address: dev.value.address, kind, len: len.value });
}

export function sendReportArgs(d: Loc | null, kind: ReportKind, dataText: string, padToText: string) {
  const dev = needDevice(d);
  if (!dev.ok) return dev;
  const data = parseHexBytes(dataText);
  if (!data.ok) return data;
  if (data.value.length > MAX_REPORT) return err(`Data: ${data.value.length} bytes, at most ${MAX_REPORT}`);
  const padTo = parseCount(padToText === '' ? '0' : padToText, 'Pad to', 0, MAX_REPORT);
  if (!padTo.ok) return padTo;
  return ok({ bus: dev.value.bus, address: dev.value.address, kind, data: data.value, padTo: padTo.value });
}

/** The length of the report that send_report will transfer for these fields. */
export function paddedLength(dataLen: number, padTo: number): number {
  return Math.min(Math.max(padTo, dataLen, 1), MAX_REPORT);
}

export function resetArgs(d: Loc | null, payloadLenText: string) {
  const dev = needDevice(d);
  if (!dev.ok) return dev;
  const n = parseCount(payloadLenText === '' ? '0' : payloadLenText, 'Payload length', 0, MAX_REPORT);
  if (!n.ok) return n;
  return ok({ bus: dev.value.bus, address: dev.value.address, payloadLen: n.value });
}

export function waitArgs(known: string[], timeoutText: string) {
  const t = parseCount(timeoutText, 'Time-out', 0, 600000);
  if (!t.ok) return t;
  return ok({ known: [...known], timeoutMs: t.value });
}

export function monitorArgs(d: Loc) {
  return { bus: d.bus, address: d.address };
}

export function hidRequestArgs(vidText: string, pidText: string) {
  const vid = parseUsbId(vidText, 'Vendor ID');
  if (!vid.ok) return vid;
  const pid = parseUsbId(pidText, 'Product ID');
  if (!pid.ok) return pid;
  return ok({ vendorId: vid.value, productId: pid.value });
}

export function hidSendArgs(reportIdText: string, dataText: string) {
  const id = parseNumber(reportIdText === '' ? '0' : reportIdText, 'Report ID', 255);
  if (!id.ok) return id;
  const data = parseHexBytes(dataText);
  if (!data.ok) return data;
  return ok({ reportId: id.value, data: data.value });
}

export function hidFeatureArgs(reportIdText: string, lengthText: string) {
  const id = parseNumber(reportIdText === '' ? '0' : reportIdText, 'Report ID', 255);
  if (!id.ok) return id;
  const length = parseCount(lengthText, 'Length', 0, 65536);
  if (!length.ok) return length;
  return ok({ reportId: id.value, length: length.value });
}

export function downloadArgs(urlText: string): Parsed<{ url: string }> {
  const url = urlText.trim();
  if (url === '') return err('Enter the address of an MVA file');
  return ok({ url });
}

export function flashArgs(d: Loc | null, path: string | null, options: FlashOptions) {
  const dev = needDevice(d);
  if (!dev.ok) return dev;
  if (!path) return err('Open an MVA file first');
  return ok({
    bus: dev.value.bus,
    address: dev.value.address,
    path,
    options: {
      dry_run: options.dry_run,
      allow_flashboot: options.allow_flashboot,
      ignore_flags: options.ignore_flags,
    },
  });
}
