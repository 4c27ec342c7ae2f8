import { describe, expect, it } from 'vitest';
import { createPoller, type Timers } from '../src/lib/poller';

// A manual clock: timers fire only when the test advances time.
function fakeTimers() {
  let now = 0;
  let seq = 0;
  const pending = new Map<number, { at: number; fn: () => void }>();
  const timers: Timers = {
    now: () => now,
    setTimeout: (fn, ms) => {
      const id = ++seq;
      pending.set(id, { at: now + ms, fn });
      return id;
    },
    clearTimeout: (h) => void pending.delete(h as number),
  };
  const flush = () => new Promise<void>((r) => setTimeout(r, 0));
  async function advance(ms: number) {
    const end = now + ms;
    for (;;) {
      await flush();
      const next = [...pending.entries()].filter(([, t]) => t.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
      if (!next) break;
      pending.delete(next[0]);
      now = next[1].at;
      next[1].fn();
      await flush();
    }
    now = end;
    await flush();
  }
  return { timers, advance, setNow: (t: number) => (now = t), get now() { return now; } };
}

function deferredTask() {
  const calls: { resolve: (v: number) => void; reject: (e: unknown) => void }[] = [];
  let active = 0;
  let maxActive = 0;
  const task = () =>
    new Promise<number>((resolve, reject) => {
      active++;
      maxActive = Math.max(maxActive, active);
      calls.push({
        resolve: (v) => {
          active--;
          resolve(v);
        },
        reject: (e) => {
          active--;
          reject(e);
        },
      });
    });
  return { task, calls, get maxActive() { return maxActive; } };
}

// A poller over a manual clock and a task whose calls the test settles.
function setup(intervalMs = 100, errorIntervalMs?: number) {
  const clock = fakeTimers();
  const t = deferredTask();
  const results: number[] = [];
  const errors: unknown[] = [];
  const p = createPoller({ task: t.task, intervalMs, errorIntervalMs, onResult: (v) => results.push(v), onError: (e) => errors.push(e), timers: clock.timers });
  return { clock, t, p, results, errors };
}

describe('poller', () => {
  it('never starts a call while the previous one is open, however slow it is', async () => {
    const { clock, t, p, results } = setup();
    p.start();
    await clock.advance(0);
    expect(t.calls).toHaveLength(1);
    await clock.advance(5000); // the device takes five seconds to answer
    expect(t.calls).toHaveLength(1);
    p.kick(); // a manual refresh while a call is open waits for it
    await clock.advance(1000);
    expect(t.calls).toHaveLength(1);
    t.calls[0].resolve(1);
    await clock.advance(0);
    expect(results).toEqual([1]);
    expect(t.calls).toHaveLength(2); // the kick ran right after the answer
    expect(t.maxActive).toBe(1);
    p.stop();
  });

  it('keeps a steady rate: the time a call took counts towards the interval', async () => {
    const { clock, t, p } = setup();
    p.start();
    await clock.advance(0);
    await clock.advance(30);
    t.calls[0].resolve(0);
    await clock.advance(69);
    expect(t.calls).toHaveLength(1);
    await clock.advance(1);
    expect(t.calls).toHaveLength(2);
    // a call slower than the interval is followed at once
    await clock.advance(250);
    t.calls[1].resolve(0);
    await clock.advance(0);
    expect(t.calls).toHaveLength(3);
    p.stop();
  });

  it('reports errors and slows down while calls fail, then goes back to the rate', async () => {
    const { clock, t, p, errors } = setup(100, 1000);
    p.start();
    await clock.advance(0);
    t.calls[0].reject(new Error('Operation timed out'));
    await clock.advance(999);
    expect(errors).toEqual([new Error('Operation timed out')]);
    expect(t.calls).toHaveLength(1);
    await clock.advance(1);
    expect(t.calls).toHaveLength(2);
    t.calls[1].resolve(0);
    await clock.advance(100);
    expect(t.calls).toHaveLength(3);
    p.stop();
  });

  it('drops the answer of a call that was open when it stopped, and starts no more', async () => {
    const { clock, t, p, results } = setup();
    p.start();
    await clock.advance(0);
    p.stop();
    t.calls[0].resolve(7);
    await clock.advance(1000);
    expect(results).toEqual([]);
    expect(t.calls).toHaveLength(1);
  });

  it('restarted while an old call is open, waits for it before the next call', async () => {
    const { clock, t, p, results } = setup();
    p.start();
    await clock.advance(0);
    p.stop();
    p.start();
    await clock.advance(500);
    expect(t.calls).toHaveLength(1);
    t.calls[0].resolve(1); // answer of the stopped round: not shown
    await clock.advance(0);
    expect(results).toEqual([]);
    expect(t.calls).toHaveLength(2);
    t.calls[1].resolve(2);
    await clock.advance(0);
    expect(results).toEqual([2]);
    expect(t.maxActive).toBe(1);
    p.stop();
  });
});
