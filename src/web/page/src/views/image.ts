import { invoke } from '../bridge';
import { errorText } from '../lib/format';
import type { InspectResult } from '../lib/types';

// The firmware image the user works with: its path on disk (the native side
// reads it from there) and its inspection.

export type ImageSource = 'file' | 'download' | 'drop';

export interface ImageState {
  path: string | null;
  source: ImageSource | null;
  /** What the user picked: file path, address or dropped file name. */
  origin: string;
  inspect: InspectResult | null;
  error: string | null;
  loading: string | null;
}

const image: ImageState = { path: null, source: null, origin: '', inspect: null, error: null, loading: null };
const listeners = new Set<(s: ImageState) => void>();

export function getImage(): Readonly<ImageState> {
  return image;
}

export function onImage(fn: (s: ImageState) => void): void {
  listeners.add(fn);
  fn(image);
}

function emit(): void {
  for (const fn of listeners) fn(image);
}

async function load(source: ImageSource, origin: string, pathOf: () => Promise<string>): Promise<void> {
  image.loading = source === 'download' ? `Downloading ${origin}…` : `Reading ${origin}…`;
  image.error = null;
  emit();
  try {
    const path = await pathOf();
    image.path = path;
    image.source = source;
    image.origin = origin;
    image.inspect = null;
    image.loading = `Inspecting ${origin}…`;
    emit();
    image.inspect = await invoke<InspectResult>('inspect_mva', { path });
  } catch (e) {
    image.error = errorText(e);
    // A file that is there but does not inspect is still the one chosen.
  } finally {
    image.loading = null;
    emit();
  }
}

export const openPath = (path: string): Promise<void> => load('file', path, async () => path);

export const downloadUrl = (url: string): Promise<void> =>
  load('download', url, () => invoke<string>('download_mva_url', { url }));

/** A file dropped onto the window, inspected where it is. */
export const dropPath = (path: string): Promise<void> => load('drop', path, async () => path);

export const saveBytes = (name: string, bytes: number[]): Promise<void> =>
  load('drop', name, () => invoke<string>('save_temp_mva', { bytes }));

/** Opens the native file dialog; the chosen path, or null when cancelled. */
export async function pickFile(): Promise<string | null> {
  const r = await invoke<unknown>('plugin:dialog|open', {
    options: {
      title: 'Open MVA firmware image',
      multiple: false,
      directory: false,
      filters: [
        { name: 'MVA firmware', extensions: ['mva', 'MVA'] },
        { name: 'All files', extensions: ['*'] },
      ],
    },
  });
  if (typeof r === 'string') return r;
  if (Array.isArray(r) && typeof r[0] === 'string') return r[0];
  if (r && typeof r === 'object' && typeof (r as { path?: unknown }).path === 'string') return (r as { path: string }).path;
  return null;
}
