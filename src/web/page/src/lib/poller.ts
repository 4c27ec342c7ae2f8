// A repeating call that never overlaps itself: the next call starts only
// after the previous one has settled, at a steady rate (the time a call took
// counts towards the interval), with a slower rate while calls fail.

export interface Timers {
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export const realTimers: Timers = {
  now: () => performance.now(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

export interface PollerOptions<T> {
  task: () => Promise<T>;
  intervalMs: number;
  /** Interval after a failed call (defaults to intervalMs). */
  errorIntervalMs?: number;
  onResult: (value: T) => void;
  onError: (error: unknown) => void;
  timers?: Timers;
}

export interface Poller {
  start(): void;
  stop(): void;
  /** Runs a call now (or right after the one in flight) and goes on from there. */
  kick(): void;
  readonly running: boolean;
  readonly inFlight: boolean;
}

export function createPoller<T>(opts: PollerOptions<T>): Poller {
  const timers = opts.timers ?? realTimers;
  let running = false;
  let inFlight = false;
  let kickPending = false;
  let handle: unknown = null;
  // Each start begins a new generation; answers of an older one are dropped.
  let generation = 0;

  const schedule = (delay: number): void => {
    if (handle !== null) timers.clearTimeout(handle);
    handle = timers.setTimeout(() => {
      handle = null;
      void tick();
    }, Math.max(0, delay));
  };

  const tick = async (): Promise<void> => {
    if (!running || inFlight) return;
    const gen = generation;
    inFlight = true;
    kickPending = false;
    const began = timers.now();
    let failed = false;
    try {
      const value = await opts.task();
      if (gen === generation && running) opts.onResult(value);
    } catch (e) {
      failed = true;
      if (gen === generation && running) opts.onError(e);
    } finally {
      inFlight = false;
    }
    if (gen !== generation || !running) {
      if (running) schedule(0);
      return;
    }
    if (kickPending) {
      schedule(0);
      return;
    }
    const interval = failed ? (opts.errorIntervalMs ?? opts.intervalMs) : opts.intervalMs;
    schedule(interval - (timers.now() - began));
  };

  return {
    start() {
      if (running) return;
      running = true;
      generation++;
      if (!inFlight) schedule(0);
    },
    stop() {
      running = false;
      generation++;
      if (handle !== null) timers.clearTimeout(handle);
      handle = null;
    },
    kick() {
      if (!running) return;
      if (inFlight) kickPending = true;
      else schedule(0);
    },
    get running() {
      return running;
    },
    get inFlight() {
      return inFlight;
    },
  };
}
