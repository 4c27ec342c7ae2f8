import type { UsbDeviceInfo } from './lib/types';
import { reconcileSelection } from './lib/devices';

// The page's shared state: the device listing, the chosen device and
// whether a flash is running (during which the other device traffic of the
// page pauses).

export interface AppState {
  devices: UsbDeviceInfo[];
  listError: string | null;
  listedAt: number | null;
  selected: UsbDeviceInfo | null;
  selectedPresent: boolean;
  flashing: boolean;
}

type Listener = (s: AppState) => void;

const state: AppState = {
  devices: [],
  listError: null,
  listedAt: null,
  selected: null,
  selectedPresent: false,
  flashing: false,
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

export function setDevices(list: UsbDeviceInfo[]): void {
  state.devices = list;
  state.listError = null;
  state.listedAt = Date.now();
  const r = reconcileSelection(state.selected, list);
  state.selected = r.device;
  state.selectedPresent = r.present;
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

export function selectDevice(d: UsbDeviceInfo): void {
  state.selected = d;
  state.selectedPresent = state.devices.some((x) => x.bus === d.bus && x.address === d.address);
  emit();
}

export function setFlashing(on: boolean): void {
  state.flashing = on;
  emit();
}
