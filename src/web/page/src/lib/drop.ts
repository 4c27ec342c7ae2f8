// Files dragged onto the window: the shell takes a drag that carries files
// and tells the page through these events, with the files' real paths.

export const DRAG_ENTER = 'tonvexa://drag-enter';
export const DRAG_OVER = 'tonvexa://drag-over';
export const DRAG_DROP = 'tonvexa://drag-drop';
export const DRAG_LEAVE = 'tonvexa://drag-leave';

export interface DragPayload {
  paths?: unknown;
  position?: { x: number; y: number };
}

/** The paths of an enter or drop event; none when the payload has none. */
export function dropPaths(payload: unknown): string[] {
  const paths = (payload as DragPayload | null)?.paths;
  return Array.isArray(paths) ? paths.filter((p): p is string => typeof p === 'string' && p.length > 0) : [];
}

/** The file to inspect: the first .mva among the dropped ones, else the first one. */
export function droppedImage(paths: readonly string[]): string | null {
  return paths.find((p) => /\.mva$/i.test(p)) ?? paths[0] ?? null;
}
