// The one Node.js call the unit tests make (the page's own types have no Node.js).
declare module 'node:fs' {
  export function readFileSync(path: string | URL, encoding: 'utf8'): string;
}
