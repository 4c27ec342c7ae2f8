import { describe, expect, it } from 'vitest';
import { loadWebFonts, WEB_FONTS_URL, type FontHost } from '../src/lib/webfonts';

// A stand-in document: the link as the page adds it, and its load event.
function host() {
  const appended: HTMLLinkElement[] = [];
  const listeners: Record<string, () => void> = {};
  const link = {
    rel: '',
    href: '',
    media: '',
    crossOrigin: null,
    addEventListener(type: string, fn: () => void) {
      listeners[type] = fn;
    },
  } as unknown as HTMLLinkElement;
  const doc: FontHost = { createElement: () => link, head: { append: (n) => appended.push(n) } };
  return { doc, appended, fire: (type: string) => listeners[type]?.() };
}

describe('web fonts', () => {
  it('asks the service for both families, with their weights, drawing in system fonts meanwhile', () => {
    const url = new URL(WEB_FONTS_URL);
    expect(url.protocol).toBe('https:');
    expect(url.searchParams.getAll('family').sort()).toEqual(['Fira Code:wght@400..700', 'Fira Sans:wght@300;400;500;600;700']);
    expect(url.searchParams.get('display')).toBe('swap');
  });

  it('adds a sheet that cannot hold the first frame and applies it once loaded', () => {
    const { doc, appended, fire } = host();
    const link = loadWebFonts(doc);
    expect(appended).toEqual([link]);
    expect(link.rel).toBe('stylesheet');
    expect(link.href).toBe(WEB_FONTS_URL);
    expect(link.media).toBe('print');
    expect(link.crossOrigin).toBe('anonymous');
    fire('error');
    expect(link.media).toBe('print');
    fire('load');
    expect(link.media).toBe('all');
  });
});
