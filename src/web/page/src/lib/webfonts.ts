// The page's two web font families, from the public web-font service.
//
// They are asked for by a style sheet link added once the page's script
// runs, not by an import in the page's own style sheet: an import holds the
// whole sheet, and so the first frame, until the service answers or fails,
// which behind a slow or silent network takes seconds. The link starts as a
// sheet for print, which never holds rendering, and turns to every medium
// once it has loaded; the service's font-display=swap then draws the text
// in the system fonts until the fonts themselves arrive (or, offline,
// always).

export const WEB_FONTS_URL =
  'https://fonts.googleapis.com/css2?family=Fira+Code:wght@400..700&family=Fira+Sans:wght@300;400;500;600;700&display=swap';

export interface FontHost {
  createElement(tag: 'link'): HTMLLinkElement;
  head: { append(node: HTMLLinkElement): void };
}

export function loadWebFonts(doc: FontHost = document): HTMLLinkElement {
  const link = doc.createElement('link');
  link.rel = 'stylesheet';
  link.href = WEB_FONTS_URL;
  link.media = 'print';
  // Like the page's own script and sheet; the service allows any origin.
  link.crossOrigin = 'anonymous';
  link.addEventListener(
    'load',
    () => {
      link.media = 'all';
    },
    { once: true },
  );
  doc.head.append(link);
  return link;
}
