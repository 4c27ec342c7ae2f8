import type { UsbDeviceInfo } from './lib/types';
import { deviceKind, locationText, reconcileSelection } from './lib/devices';

// The page's shared state: the device listing, the chosen device and
// whether a flash is running (during which the other device traffic of the
// page pauses) or being confirmed (during which the choice cannot change).

/**
 * What the selection should move to once a flash has ended, as soon as a
 * listing shows it: the boot loader the flash wrote, where the controller
 * stays (a dry run, nothing to write, a failure), or the controller that
 * comes back in normal mode after the reboot.
 */
export type AfterFlash =
  | { kind: 'boot-loader'; location: string; until: number }
  | { kind: 'controller'; serial: string; vendorId: number; productId: number | null; known: string[]; until: number };

export interface AppState {
  devices: UsbDeviceInfo[];
  listError: string | null;
  listedAt: number | null;
  selected: UsbDeviceInfo | null;
  selectedPresent: boolean;
  /** Counts the user's own choices: a panel clears what it showed for the previous one. */
  choice: number;
  flashing: boolean;
  /** The flash prompt is open: the choice and the options are frozen. */
  confirming: boolean;
  afterFlash: AfterFlash | null;
}

type Listener = (s: AppState) => void;

const state: AppState = {
  devices: [],
  listError: null,
  listedAt: null,
  selected: null,
  selectedPresent: false,
  choice: 0,
  flashing: false,
  confirming: false,
  afterFlash: null,
};
const listeners = new Set<Listener>();

export function getState(): Readonly<AppState> {
  return state;
}

export function subscribe(fn: Listener): () => void {
  listeners.add(fn);
  fn(state);
  return () => listeners.delete(fn);
}

function emit(): void {
  for (const fn of listeners) fn(state);
}

/** The device that a pending after-flash move goes to in this listing, if it is there. */
export function afterFlashTarget(f: AfterFlash, list: UsbDeviceInfo[]): UsbDeviceInfo | null {
  if (f.kind === 'boot-loader') return list.find((d) => deviceKind(d) === 'boot' && locationText(d) === f.location) ?? null;
  const back = list.filter(
    (d) =>
      d.vendor_id === f.vendorId &&
      (f.productId === null || d.product_id === f.productId) &&
      (f.serial ? d.serial === f.serial : !f.known.includes(locationText(d))),
  );
  return back.length === 1 ? back[0] : null;
}

export function setDevices(list: UsbDeviceInfo[], now = Date.now()): void {
  state.devices = list;
  state.listError = null;
  state.listedAt = now;
  const r = reconcileSelection(state.selected, list);
  state.selected = r.device;
  state.selectedPresent = r.present;
  const f = state.afterFlash;
  if (f && !state.flashing) {
    const target = afterFlashTarget(f, list);
    if (target) {
      state.selected = target;
      state.selectedPresent = true;
      state.afterFlash = null;
    } else if (now >= f.until) {
      state.afterFlash = null;
    }
  }
  // With nothing chosen yet, a single controller is the obvious choice.
  if (!state.selected && list.length === 1) {
    state.selected = list[0];
    state.selectedPresent = true;
  }
  emit();
}

export function setListError(text: string): void {
  state.listError = text;
  emit();
}

/** The user's choice; refused while a flash runs or is being confirmed. */
export function selectDevice(d: UsbDeviceInfo): void {
  if (state.flashing || state.confirming) return;
  state.selected = d;
  state.selectedPresent = state.devices.some((x) => x.bus === d.bus && x.address === d.address);
  state.afterFlash = null;
  state.choice++;
  emit();
}

export function setFlashing(on: boolean): void {
  state.flashing = on;
  emit();
}

export function setConfirming(on: boolean): void {
  state.confirming = on;
  emit();
}

export function setAfterFlash(f: AfterFlash | null): void {
  state.afterFlash = f;
  emit();
}
