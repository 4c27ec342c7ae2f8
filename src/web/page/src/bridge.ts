// The page's only way to the native side: the bridge object that the shell
// injects at document start. Calls settle with the command's JSON answer or
// reject with an Error whose message is the native error text.

export type EventHandler<T = unknown> = (payload: T) => void;
export type Unlisten = () => void;

/** One event as the shell hands it to a listener. */
export interface EventEnvelope {
  event: string;
  payload: unknown;
}

export interface NativeBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (e: EventEnvelope) => void): Unlisten | Promise<Unlisten>;
}

declare global {
  interface Window {
    __TONVEXA__?: NativeBridge;
  }
}

let override: NativeBridge | null = null;

/** Replaces the bridge (tests, and the development stub). */
export function setBridge(b: NativeBridge | null): void {
  override = b;
}

function bridge(): NativeBridge {
  const b = override ?? (typeof window !== 'undefined' ? window.__TONVEXA__ : undefined);
  if (!b) throw new Error('The native bridge is not available: open this page in Tonvexa Suite');
  return b;
}

export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return (await bridge().invoke(cmd, args)) as T;
  } catch (e) {
    if (e instanceof Error) throw e;
    throw new Error(typeof e === 'string' ? e : JSON.stringify(e));
  }
}

export async function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<Unlisten> {
  const un = await bridge().listen(event, (e) => handler(e.payload as T));
  return typeof un === 'function' ? un : () => {};
}
