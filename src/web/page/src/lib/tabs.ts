// Keyboard movement in a tab list: Left and Right step to the neighbouring
// tab and wrap around at the ends, Home and End go to the first and the last.

/** Index of the tab a key moves to from `current` among `count` tabs; null for other keys. */
export function tabKeyTarget(key: string, current: number, count: number): number | null {
  if (count <= 0) return null;
  const from = Math.min(Math.max(current, 0), count - 1);
  switch (key) {
    case 'ArrowRight':
      return (from + 1) % count;
    case 'ArrowLeft':
      return (from - 1 + count) % count;
    case 'Home':
      return 0;
    case 'End':
      return count - 1;
    default:
      return null;
  }
}
