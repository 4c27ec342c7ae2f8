import { afterEach, describe, expect, it } from 'vitest';
import { invoke, listen, setBridge, type EventEnvelope, type NativeBridge } from '../src/bridge';

// The shell's bridge rejects a failed command with its error text (a plain
// string) and hands each event to a listener as { event, payload }.
function shellLike(answer: (cmd: string, args: Record<string, unknown>) => unknown) {
  const handlers = new Map<string, Set<(e: EventEnvelope) => void>>();
  const b: NativeBridge = {
    invoke: async (cmd, args = {}) => answer(cmd, args),
    listen: (event, handler) => {
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event)!.add(handler);
      return Promise.resolve(() => void handlers.get(event)?.delete(handler));
    },
  };
  const emit = (event: string, payload: unknown) => handlers.get(event)?.forEach((h) => h({ event, payload }));
  return { b, emit };
}

afterEach(() => setBridge(null));

describe('bridge', () => {
  it('passes the answer through and turns any rejection into an Error with the native text', async () => {
    const { b } = shellLike((cmd, args) => {
      if (cmd === 'inspect_mva') return { path: args.path };
      if (cmd === 'get_report') throw 'Get report fail: Pipe error';
      if (cmd === 'odd') throw { code: 3 };
      throw new Error(`Command ${cmd} not found`);
    });
    setBridge(b);
    await expect(invoke('inspect_mva', { path: '/tmp/a.mva' })).resolves.toEqual({ path: '/tmp/a.mva' });
    for (const [cmd, text] of [
      ['get_report', 'Get report fail: Pipe error'],
      ['nope', 'Command nope not found'],
      ['odd', '{"code":3}'],
    ]) {
      const e = await invoke(cmd).catch((x: unknown) => x);
      expect(e).toBeInstanceOf(Error);
      expect((e as Error).message).toBe(text);
    }
  });

  it('hands listeners the payload of each event, and stops after unlisten', async () => {
    const { b, emit } = shellLike(() => null);
    setBridge(b);
    const seen: unknown[] = [];
    const un = await listen<{ level: string; msg: string }>('flash-log', (p) => seen.push(p));
    emit('flash-log', { level: 'warn', msg: 'x' });
    emit('flash-progress', { label: 'Code' });
    un();
    emit('flash-log', { level: 'info', msg: 'late' });
    expect(seen).toEqual([{ level: 'warn', msg: 'x' }]);
  });

  it('fails clearly when the page runs outside the application', async () => {
    await expect(invoke('list_devices')).rejects.toThrow('native bridge is not available');
  });
});
