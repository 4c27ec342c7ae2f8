import { invoke, listen } from '../bridge';
import { fill, h, icon, ICONS } from '../dom';
import { flashArgs } from '../lib/args';
import { deviceKind, deviceTitle, locationText, otherBootLoaders, SDK_VENDOR_ID } from '../lib/devices';
import { explainError, type Explanation } from '../lib/explain';
import { errorText, hex16, hexText, thousands, vidPid } from '../lib/format';
import { baseName } from '../lib/firmware_rows';
import { flashOutcome, partsWritten, type FlashOutcome } from '../lib/outcome';
import {
  applyProgress,
  byteTotals,
  clockText,
  finishProgress,
  nextPhase,
  overallPercent,
  parseBootDevice,
  phaseText,
  plannedSections,
  remainingMs,
  sectionPercent,
  stopProgress,
  type BootDevice,
  type FlashProgressState,
  type Phase,
} from '../lib/progress';
import type { FlashLog, FlashProgress, FlashResult, MvaInfo, UploadFlags, UsbDeviceInfo } from '../lib/types';
import { getState, setAfterFlash, setConfirming, setFlashing, subscribe } from '../state';
import { badge, button, card, checkbox, kvTable, statusLine, type Tone } from '../ui';
import { getImage, onImage } from './image';

type FlashArgs = Exclude<ReturnType<typeof flashArgs>, { ok: false }>['value'];

/** How long the page looks for the controller after a flash before it gives up following it. */
const FOLLOW_MS = 60_000;

/** The engine's own words for an image whose CRC is wrong (it refuses such an image before any device is touched). */
export function crcRefusal(m: MvaInfo): string | null {
  return m.crc_ok ? null : `CRC file MVA sai: tính 0x${hex16(m.crc_computed)}, trong file 0x${hex16(m.crc_stored)}`;
}

/** Who the controller is, in one line: name, serial, location and mode. */
function controllerLine(d: UsbDeviceInfo): string {
  const serial = d.serial ? ` · S/N ${d.serial}` : '';
  const mode = deviceKind(d) === 'boot' ? 'boot loader' : 'normal mode, reset first';
  return `${deviceTitle(d)}${serial} · bus ${d.bus} addr ${d.address} (${mode})`;
}

function bootDeviceLine(b: BootDevice): string {
  return `${b.name} ${vidPid(b.vendorId, b.productId)} at bus ${b.bus} addr ${b.address}`;
}

/** Where each of some devices is attached, as one text. */
function placesText(list: UsbDeviceInfo[]): string {
  return list.map((d) => `bus ${d.bus} addr ${d.address}`).join(', ');
}

type Notice = { tone: Tone; text: string; id: string };

function noticeList(items: Notice[]): HTMLElement | null {
  if (items.length === 0) return null;
  const look: Record<Tone, string> = {
    neutral: 'border-slate-700 bg-slate-800/50 text-slate-200',
    good: 'border-emerald-700/50 bg-emerald-950/40 text-emerald-100',
    warn: 'border-amber-700/50 bg-amber-950/40 text-amber-100',
    bad: 'border-rose-700/50 bg-rose-950/40 text-rose-100',
    info: 'border-sky-700/50 bg-sky-950/40 text-sky-100',
  };
  return h(
    'ul',
    { class: 'space-y-2' },
    items.map((n) =>
      h(
        'li',
        { class: `flex items-start gap-2 rounded-md border px-3 py-2 text-sm ${look[n.tone]}`, 'data-notice': n.id, 'data-tone': n.tone },
        icon([...ICONS.alert], 'mt-0.5 size-4 shrink-0'),
        h('span', { class: 'min-w-0 break-words' }, n.text),
      ),
    ),
  );
}

/** The one box that tells an error: the native text exactly, what it means, what to do. */
function errorBox(e: Explanation, cancelled: boolean, leftIn: BootDevice | null): HTMLElement {
  const look = cancelled ? 'border-amber-700/60 bg-amber-950/30' : 'border-rose-700/60 bg-rose-950/30';
  const head = cancelled ? 'text-amber-100' : 'text-rose-100';
  return h(
    'div',
    { class: `space-y-2 rounded-lg border p-3 text-sm ${look}`, 'data-error': e.text, 'data-outcome': cancelled ? 'cancelled' : 'failed', 'data-kind': e.kind, role: 'alert' },
    h('div', { class: `flex items-center gap-2 font-medium ${head}` }, icon([...ICONS.alert], 'size-4'), cancelled ? 'Flash cancelled' : 'Flash failed'),
    h('p', { class: 'break-words font-mono text-[0.8rem] text-slate-100', id: 'flash-error-text' }, e.text),
    h('p', { class: 'text-slate-200' }, h('span', { class: 'font-medium text-white' }, 'What it means: '), e.meaning),
    h('p', { class: 'text-slate-200', id: 'flash-error-next' }, h('span', { class: 'font-medium text-white' }, 'What to do: '), e.next),
    leftIn
      ? h('p', { class: 'text-slate-200', id: 'flash-left-in' }, `The controller is left in its boot loader (${bootDeviceLine(leftIn)}); it is selected once the device list shows it.`)
      : null,
  );
}

function resultBox(o: FlashOutcome, r: FlashResult, boot: BootDevice | null, after: string | null): HTMLElement {
  const look: Record<FlashOutcome['kind'], [string, string]> = {
    written: ['border-emerald-700/50 bg-emerald-950/25', 'text-emerald-100'],
    nothing: ['border-amber-700/60 bg-amber-950/30', 'text-amber-100'],
    'dry-run': ['border-sky-700/50 bg-sky-950/30', 'text-sky-100'],
  };
  const [box, head] = look[o.kind];
  const dry = o.kind === 'dry-run';
  const part = (p: { part: string; wrote: boolean }): HTMLElement =>
    badge(`${p.part} ${p.wrote ? (dry ? 'walked through' : 'written') : 'not written'}`, p.wrote ? (dry ? 'info' : 'good') : 'neutral', { 'data-part': p.part, 'data-wrote': String(p.wrote) });
  return h(
    'div',
    { class: `space-y-2 rounded-lg border p-3 text-sm ${box}`, 'data-result': o.kind === 'written' ? 'ok' : o.kind, 'data-outcome': o.kind },
    h('div', { class: `flex items-center gap-2 font-medium ${head}` }, icon([...(o.kind === 'nothing' ? ICONS.alert : ICONS.check)], 'size-4'), o.title),
    boot
      ? h('p', { class: 'text-slate-200', id: 'flash-written-to', 'data-boot-device': locationText(boot) }, h('span', { class: 'text-slate-300' }, dry ? 'Boot loader used: ' : 'Boot loader written: '), bootDeviceLine(boot))
      : null,
    h('div', { class: 'flex flex-wrap gap-2' }, o.parts.map(part)),
    o.skipped.length
      ? h(
          'ul',
          { class: 'space-y-0.5 text-slate-200', id: 'flash-skipped' },
          o.skipped.map((s) => h('li', { 'data-skipped': s.text }, h('span', { class: 'font-mono text-[0.8rem] text-slate-100' }, s.text), s.meaning ? h('span', { class: 'text-slate-300' }, ` — ${s.meaning}`) : null)),
        )
      : null,
    r.basic.warnings.length ? h('ul', { class: 'text-amber-200' }, r.basic.warnings.map((w) => h('li', null, w))) : null,
    after ? h('p', { class: 'text-slate-200', id: 'flash-after' }, after) : null,
  );
}

export function flashView(): HTMLElement {
  const dry = checkbox('Dry run', 'Walk through every step without sending anything to the boot loader.', { id: 'opt-dry-run' });
  const allowFb = checkbox('Allow FlashBoot', 'Permit writing the boot stage when it is due. A bad boot stage can brick the controller.', { id: 'opt-allow-flashboot' });
  const ignore = checkbox('Ignore upload flags', 'Write every part with data, whatever the controller asks for.', { id: 'opt-ignore-flags' });
  const boxes = [dry.box, allowFb.box, ignore.box];

  const target = h('div', { id: 'flash-target' });
  const notices = h('div', { id: 'flash-warnings' });
  const st = statusLine();
  const confirmBar = h('div', { class: 'hidden', id: 'flash-confirm' });
  const startBtn = button('Start flash', () => onStart(), 'primary', { id: 'flash-start' }, ICONS.bolt);
  const cancelBtn = button('Cancel', () => void onCancel(), 'danger', { id: 'flash-cancel', disabled: true }, ICONS.stop);

  const overallBar = h('div', { class: 'h-full rounded-full bg-sky-500 transition-[width] duration-150', style: { width: '0%' } });
  const overallTrack = h(
    'div',
    { class: 'h-3 flex-1 overflow-hidden rounded-full bg-slate-800', id: 'flash-overall-bar', role: 'progressbar', 'aria-label': 'Flash progress', 'aria-valuemin': 0, 'aria-valuemax': 100, 'aria-valuenow': 0 },
    overallBar,
  );
  const overallText = h('span', { class: 'font-mono text-sm tabular-nums text-slate-200', id: 'flash-overall' }, '0 %');
  const phaseEl = h('p', { class: 'text-sm text-slate-300', id: 'flash-phase', 'aria-live': 'polite' }, 'Not started.');
  const PHASE_TONE: Record<string, string> = {
    written: 'font-medium text-emerald-300',
    nothing: 'font-medium text-amber-300',
    'dry-run': 'font-medium text-sky-300',
    failed: 'font-medium text-rose-300',
    cancelled: 'font-medium text-amber-300',
  };
  const endPhase = (text: string, outcome: string): void => {
    phaseEl.textContent = text;
    phaseEl.dataset.phase = 'ended';
    phaseEl.className = `text-sm ${PHASE_TONE[outcome] ?? 'text-slate-300'}`;
  };
  const bytesEl = h('span', { class: 'font-mono tabular-nums', id: 'flash-bytes' });
  const timeEl = h('span', { class: 'font-mono tabular-nums', id: 'flash-time' });
  const sectionsEl = h('div', { class: 'space-y-2', id: 'flash-sections' });
  const flagsEl = h('div', { id: 'flash-flags' });
  const resultEl = h('div', { id: 'flash-result' });
  const logEl = h('div', {
    class: 'h-72 overflow-y-auto rounded-md border border-slate-800 bg-slate-950 px-3 py-2 font-mono text-xs leading-relaxed',
    id: 'flash-log',
    role: 'log',
    'aria-label': 'Flash log',
    'aria-live': 'polite',
    tabindex: 0,
  });
  const logCount = h('span', { class: 'text-xs text-slate-400', id: 'flash-log-count' });
  const copyBtn = button('Copy', () => void copyLog(), 'ghost', { id: 'flash-log-copy', title: 'Copy the whole log as text' });
  const clearBtn = button('Clear', () => clearLog(), 'ghost', { id: 'flash-log-clear', title: 'Empty the log' });

  let progress: FlashProgressState = { sections: [] };
  let running = false;
  let warnCount = 0;
  let logLines: string[] = [];
  // The run under way or the last one: its timing, phase and the boot loader it wrote.
  let run: { started: number; ended: number | null; firstChunkAt: number | null; phase: Phase; boot: BootDevice | null; outcome: string } | null = null;
  let ticker: ReturnType<typeof setInterval> | null = null;
  // An image the native side refused: Start stays off for it until another is opened.
  let refused: { path: string; text: string } | null = null;
  let prompt: { args: FlashArgs; target: UsbDeviceInfo; keys: (e: KeyboardEvent) => void } | null = null;

  const tone = (status: string): string => {
    const o = run?.outcome;
    if (status === 'stopped') return o === 'cancelled' ? 'bg-amber-500' : 'bg-rose-500';
    if (status === 'done') return o === 'dry-run' ? 'bg-sky-500' : 'bg-emerald-500';
    if (status === 'running') return 'bg-sky-500';
    return 'bg-slate-700';
  };

  const renderLive = (): void => {
    const now = Date.now();
    const totals = byteTotals(progress);
    bytesEl.textContent = totals.total > 0 ? `${thousands(totals.done)} of ${thousands(totals.total)} bytes` : '';
    if (!run) {
      timeEl.textContent = '';
      return;
    }
    const elapsed = (run.ended ?? now) - run.started;
    const left = running ? remainingMs(progress, run.firstChunkAt, now) : null;
    timeEl.textContent = `elapsed ${clockText(elapsed)}${running ? ` · ${left === null ? 'time left not known yet' : `about ${clockText(left)} left`}` : ''}`;
    timeEl.dataset.elapsedMs = String(elapsed);
    if (running) {
      phaseEl.textContent = phaseText(run.phase, now);
      phaseEl.dataset.phase = run.phase.kind;
    }
  };

  const renderProgress = (): void => {
    const pct = overallPercent(progress);
    const o = run?.outcome;
    overallBar.style.width = `${pct}%`;
    overallBar.className = `h-full rounded-full transition-[width] duration-150 ${
      o === 'failed' ? 'bg-rose-500' : o === 'cancelled' || o === 'nothing' ? 'bg-amber-500' : o === 'written' ? 'bg-emerald-500' : 'bg-sky-500'
    }`;
    overallTrack.setAttribute('aria-valuenow', String(pct));
    overallText.textContent = `${pct} %`;
    overallText.dataset.percent = String(pct);
    fill(
      sectionsEl,
      progress.sections.length === 0
        ? h('p', { class: 'text-sm text-slate-400' }, 'Open an image to see its sections.')
        : progress.sections.map((s) => {
            const p = s.status === 'skipped' ? 0 : sectionPercent(s);
            const words = s.status === 'skipped' ? 'skipped' : s.status === 'stopped' ? `stopped at ${p} %` : `${p} % · ${s.chunksDone}/${s.totalChunks} chunks`;
            return h(
              'div',
              { class: 'grid grid-cols-[5.5rem_minmax(0,1fr)_10rem] items-center gap-3', 'data-section': s.label, 'data-status': s.status, 'data-percent': String(p) },
              h('span', { class: 'text-sm text-slate-200' }, s.label),
              h(
                'div',
                { class: 'h-2.5 overflow-hidden rounded-full bg-slate-800', role: 'progressbar', 'aria-label': `${s.label} section`, 'aria-valuemin': 0, 'aria-valuemax': 100, 'aria-valuenow': p, 'aria-valuetext': words },
                h('div', { class: `h-full rounded-full ${tone(s.status)} transition-[width] duration-150`, style: { width: `${p}%` } }),
              ),
              h('span', { class: 'text-right font-mono text-xs tabular-nums text-slate-300' }, words),
            );
          }),
    );
    renderLive();
  };

  const addLog = (level: string, msg: string): void => {
    const nearBottom = logEl.scrollHeight - logEl.scrollTop - logEl.clientHeight < 24;
    const warn = level === 'warn';
    if (warn) warnCount++;
    const time = new Date().toLocaleTimeString();
    logLines.push(`${time} ${level === 'page' ? '' : level.toUpperCase()} ${msg}`.replace('  ', ' '));
    logEl.append(
      h(
        'div',
        { class: `flex gap-2 ${warn ? 'text-amber-300' : level === 'error' ? 'text-rose-300' : level === 'page' ? 'text-sky-300' : 'text-slate-300'}`, 'data-level': level },
        h('span', { class: 'shrink-0 text-slate-400' }, time),
        h('span', { class: 'w-10 shrink-0 uppercase text-slate-400' }, level === 'page' ? '' : level),
        h('span', { class: 'min-w-0 whitespace-pre-wrap break-all' }, msg),
      ),
    );
    renderLogCount();
    if (nearBottom) logEl.scrollTop = logEl.scrollHeight;
  };

  const renderLogCount = (note = ''): void => {
    const n = logLines.length;
    logCount.textContent = `${n} line${n === 1 ? '' : 's'}${warnCount ? ` · ${warnCount} warning${warnCount === 1 ? '' : 's'}` : ''}${note ? ` · ${note}` : ''}`;
    copyBtn.disabled = n === 0;
    clearBtn.disabled = n === 0 || running;
  };

  const clearLog = (): void => {
    logEl.replaceChildren();
    logLines = [];
    warnCount = 0;
    renderLogCount();
  };

  async function copyLog(): Promise<void> {
    const text = logLines.join('\n') + '\n';
    let copied = false;
    try {
      await navigator.clipboard.writeText(text);
      copied = true;
    } catch {
      // The clipboard interface needs a focused, secure page; the older
      // command works from a selection.
      const area = h('textarea', { class: 'fixed -left-[9999px] top-0', 'aria-hidden': 'true' });
      area.value = text;
      document.body.append(area);
      area.select();
      copied = document.execCommand('copy');
      area.remove();
    }
    logEl.dataset.copied = copied ? text : '';
    renderLogCount(copied ? 'copied' : 'copying failed');
  }

  const showFlags = (f: UploadFlags | null): void => {
    if (!f) {
      fill(flagsEl, h('span', { class: 'text-sm text-slate-400' }, running ? 'Waiting for the first query…' : run ? 'Not queried.' : 'Not queried yet.'));
      return;
    }
    const chip = (name: string, on: boolean): HTMLElement => badge(`${name} ${on ? 'requested' : 'not requested'}`, on ? 'info' : 'neutral', { 'data-flag': name, 'data-on': String(on) });
    fill(
      flagsEl,
      h(
        'div',
        { class: 'flex flex-wrap items-center gap-2' },
        chip('Code', f.code),
        chip('Const', f.konst),
        chip('Config', f.config),
        chip('FlashBoot', f.flashboot),
        h('span', { class: 'ml-auto font-mono text-xs text-slate-300' }, `raw [${hexText(f.raw)}]`),
      ),
    );
  };

  const quiet = (): void => {};
  listen<FlashLog>('flash-log', (p) => {
    addLog(p.level, p.msg);
    if (!run || !running) return;
    run.phase = nextPhase(run.phase, p.msg, Date.now());
    run.boot = parseBootDevice(p.msg) ?? run.boot;
    renderLive();
  }).catch(quiet);
  listen<FlashProgress>('flash-progress', (p) => {
    if (run && run.firstChunkAt === null) run.firstChunkAt = Date.now();
    if (run && running && run.phase.kind !== 'write') run.phase = { kind: 'write', section: p.label };
    progress = applyProgress(progress, p);
    renderProgress();
  }).catch(quiet);
  listen<UploadFlags>('upload-flags', (f) => showFlags(f)).catch(quiet);

  // What the panel shows of the last run belongs to its controller and
  // image: another choice or another image starts from a clean panel.
  const resetView = (): void => {
    if (running) return;
    run = null;
    progress = plannedSections(getImage().inspect, allowFb.box.checked);
    fill(resultEl);
    showFlags(null);
    phaseEl.textContent = 'Not started.';
    phaseEl.className = 'text-sm text-slate-300';
    delete phaseEl.dataset.phase;
    renderProgress();
  };
  allowFb.box.addEventListener('change', () => {
    if (!running && !run) resetView();
  });
  for (const b of boxes) b.addEventListener('change', () => renderTarget());

  /** Everything that speaks against starting now, or that the user must know first. */
  const notes = (): { notices: Notice[]; blocked: boolean } => {
    const s = getState();
    const img = getImage();
    const out: Notice[] = [];
    let blocked = false;
    const crc = img.inspect ? crcRefusal(img.inspect.mva) : null;
    if (crc) {
      blocked = true;
      out.push({ tone: 'bad', id: 'crc', text: `This image will be refused: "${crc}". ${explainError(crc).meaning}` });
    } else if (refused && refused.path === img.path) {
      blocked = true;
      // Right after the refusal the error box below tells it whole.
      const told = run?.outcome === 'failed';
      out.push({
        tone: 'bad',
        id: 'refused',
        text: told ? 'Start is off for this image: it was refused (see below).' : `Start is off for this image: it was refused with "${refused.text}". ${explainError(refused.text).next}`,
      });
    }
    const sel = s.selected;
    if (sel && s.selectedPresent && deviceKind(sel) === 'other') {
      blocked = true;
      out.push({ tone: 'bad', id: 'not-controller', text: 'The selected device is not an Arvello controller (8888:xxxx) or its boot loader (0000:2244).' });
    }
    const others = otherBootLoaders(s.devices, sel);
    if (sel && s.selectedPresent && others.length) {
      const where = placesText(others);
      out.push(
        deviceKind(sel) === 'boot'
          ? { tone: 'warn', id: 'other-boot', text: `More than one boot loader is attached (also at ${where}). Boot loaders carry no serial number: make sure bus ${sel.bus} addr ${sel.address} is the controller you mean.` }
          : { tone: 'warn', id: 'other-boot', text: `Another boot loader is attached (at ${where}). It will not be written: the flash takes only the boot loader that this controller's reset brings up.` },
      );
    }
    if (sel && deviceKind(sel) === 'sdk' && dry.box.checked) {
      out.push({ tone: 'warn', id: 'dry-run-reset', text: 'A dry run still resets the controller: it is left in its boot loader afterwards, until a real flash or a power cycle.' });
    }
    if (allowFb.box.checked) out.push({ tone: 'warn', id: 'flashboot', text: 'FlashBoot WILL be written when it is due. A bad boot stage can brick the controller.' });
    return { notices: out, blocked };
  };

  let targetKey: string | null = null;
  function renderTarget(): void {
    const s = getState();
    const img = getImage();
    const rows: [string, string, Tone?][] = [];
    rows.push(
      s.selected
        ? ['Controller', `${controllerLine(s.selected)}${s.selectedPresent ? '' : ' — not attached'}`, s.selectedPresent ? undefined : 'bad']
        : ['Controller', 'none selected', 'bad'],
    );
    rows.push(
      img.path
        ? ['Image', `${baseName(img.origin || img.path)}${img.inspect ? ` · ${img.inspect.mva.chip_name} · ${thousands(img.inspect.mva.total_size)} bytes` : ''}`, img.inspect && !img.inspect.mva.crc_ok ? 'bad' : undefined]
        : ['Image', 'none opened (see Firmware)', 'bad'],
    );
    const n = notes();
    // The device list is read every two seconds: the table and the notices
    // are rebuilt only when what they say changes.
    const key = JSON.stringify([rows, n.notices]);
    if (key !== targetKey) {
      targetKey = key;
      fill(target, kvTable(rows));
      fill(notices, noticeList(n.notices));
    }
    startBtn.disabled = running || prompt !== null || !s.selected || !s.selectedPresent || !img.path || n.blocked;
  }

  let choice = getState().choice;
  subscribe((s) => {
    if (s.choice !== choice) {
      choice = s.choice;
      resetView();
    }
    renderTarget();
  });
  onImage((img) => {
    // A refusal holds for the file as it was: opening an image again (often
    // at the same temporary path) reads and inspects it anew.
    if (img.loading) refused = null;
    resetView();
    renderTarget();
  });

  // ---- the prompt: what it shows is what runs ----

  function onStart(): void {
    const s = getState();
    const a = flashArgs(s.selected, getImage().path, { dry_run: dry.box.checked, allow_flashboot: allowFb.box.checked, ignore_flags: ignore.box.checked });
    if (!a.ok || !s.selected) return st.set('bad', a.ok ? 'Select a controller first' : a.error);
    st.set(null);
    const sel = s.selected;
    const o = a.value.options;
    const items: [string, boolean][] = [
      [o.dry_run ? 'Dry run: nothing is sent to the boot loader.' : "Real flash: the controller's firmware WILL be overwritten.", !o.dry_run],
      [o.allow_flashboot ? 'FlashBoot WILL be written when it is due (a bad boot stage can brick the controller).' : 'FlashBoot will not be written.', o.allow_flashboot],
      [o.ignore_flags ? 'Upload flags ignored: every part with data WILL be written.' : 'Only the parts the controller asks for are written.', o.ignore_flags],
    ];
    if (deviceKind(sel) === 'sdk') {
      items.push([o.dry_run ? 'The controller WILL be reset and left in its boot loader.' : 'The controller is reset into its boot loader first.', o.dry_run]);
    }
    const others = otherBootLoaders(s.devices, sel);
    if (others.length) items.push([`Another boot loader is attached (${placesText(others)}); it will not be written.`, true]);

    const back = button('Back', () => hideConfirm(), 'secondary', { id: 'flash-confirm-no' });
    const yes = button(o.dry_run ? 'Start dry run' : 'Write firmware', () => onConfirm(), o.dry_run ? 'primary' : 'danger', { id: 'flash-confirm-yes' });
    const keys = (e: KeyboardEvent): void => {
      if (e.key === 'Escape') {
        e.preventDefault();
        hideConfirm();
      } else if (e.key === 'Tab') {
        // Focus stays in the prompt while it is open.
        e.preventDefault();
        (document.activeElement === back ? yes : back).focus();
      }
    };
    prompt = { args: a.value, target: sel, keys };
    for (const b of boxes) b.disabled = true;
    setConfirming(true);
    confirmBar.className = `space-y-3 rounded-lg border p-3 text-sm ${o.dry_run ? 'border-sky-700/60 bg-sky-950/40' : 'border-rose-700/60 bg-rose-950/40'}`;
    confirmBar.setAttribute('role', 'alertdialog');
    confirmBar.setAttribute('aria-modal', 'true');
    confirmBar.setAttribute('aria-labelledby', 'flash-confirm-title');
    confirmBar.setAttribute('aria-describedby', 'flash-confirm-body');
    fill(
      confirmBar,
      h('h3', { class: 'font-semibold text-white', id: 'flash-confirm-title' }, o.dry_run ? 'Start a dry run?' : 'Write firmware into this controller?'),
      h(
        'div',
        { id: 'flash-confirm-body', class: 'space-y-2' },
        kvTable([
          ['Controller', controllerLine(sel)],
          ['File', `${baseName(getImage().origin || a.value.path)} (${a.value.path})`],
        ]),
        h('ul', { class: 'list-disc space-y-0.5 pl-5', id: 'flash-confirm-options' }, items.map(([t, risky]) => h('li', { class: risky ? 'font-medium text-amber-200' : 'text-slate-200', 'data-risky': String(risky) }, t))),
      ),
      h('div', { class: 'flex justify-end gap-2' }, back, yes),
    );
    document.addEventListener('keydown', keys, true);
    renderTarget();
    back.focus();
  }

  function hideConfirm(refocus = true): void {
    if (!prompt) return;
    document.removeEventListener('keydown', prompt.keys, true);
    prompt = null;
    for (const b of boxes) b.disabled = false;
    confirmBar.className = 'hidden';
    for (const a of ['role', 'aria-modal', 'aria-labelledby', 'aria-describedby']) confirmBar.removeAttribute(a);
    fill(confirmBar);
    setConfirming(false);
    if (refocus) startBtn.focus();
  }

  function onConfirm(): void {
    if (!prompt) return;
    const { args, target: shown } = prompt;
    // The options cannot change while the prompt is open; they are read now all the same.
    const options = { dry_run: dry.box.checked, allow_flashboot: allowFb.box.checked, ignore_flags: ignore.box.checked };
    hideConfirm(false);
    const s = getState();
    const now = s.selected;
    if (!now || !s.selectedPresent || now.bus !== shown.bus || now.address !== shown.address) {
      st.set('bad', now && s.selectedPresent ? `The controller is now at bus ${now.bus} addr ${now.address}: check it and press Start again.` : 'The controller is no longer attached.');
      startBtn.focus();
      return;
    }
    void runFlash({ ...args, options }, now);
  }

  // ---- the run ----

  async function runFlash(args: FlashArgs, chosen: UsbDeviceInfo): Promise<void> {
    const fromBoot = deviceKind(chosen) === 'boot';
    const before = getState().devices;
    running = true;
    setFlashing(true);
    run = { started: Date.now(), ended: null, firstChunkAt: null, phase: { kind: fromBoot ? 'start' : 'reset' }, boot: null, outcome: 'running' };
    cancelBtn.disabled = false;
    progress = plannedSections(getImage().inspect, args.options.allow_flashboot);
    fill(resultEl);
    showFlags(null);
    clearLog();
    for (const b of boxes) b.disabled = true;
    ticker = setInterval(renderLive, 250);
    renderTarget();
    renderProgress();
    const mode = args.options.dry_run ? 'dry run' : 'flash';
    addLog('page', `Starting ${mode} of ${args.path} on ${controllerLine(chosen)}`);
    cancelBtn.focus();
    phaseEl.scrollIntoView({ block: 'nearest' });
    const r = await invoke<FlashResult>('flash_mva', args).then(
      (value) => ({ ok: true as const, value }),
      (e: unknown) => ({ ok: false as const, error: errorText(e) }),
    );
    const boot = run.boot;
    run.ended = Date.now();
    running = false;
    if (ticker) clearInterval(ticker);
    ticker = null;
    const until = Date.now() + FOLLOW_MS;
    // Where the controller is once the flash has ended, for the device list to select.
    const leftInBoot = !fromBoot && boot ? boot : null;
    if (r.ok) {
      const o = flashOutcome(r.value, args.options.dry_run);
      run.outcome = o.kind;
      progress = finishProgress(progress, partsWritten(r.value));
      showFlags(r.value.flags);
      let after: string | null = null;
      // A flash that ends with its finish command reboots the controller
      // into normal mode; an early end and a dry run leave it in its boot loader.
      const reboots = o.kind === 'written';
      if (reboots) {
        const follow = deviceKind(chosen) === 'sdk' ? chosen : null;
        setAfterFlash({
          kind: 'controller',
          serial: follow?.serial ?? '',
          vendorId: follow?.vendor_id ?? SDK_VENDOR_ID,
          productId: follow?.product_id ?? null,
          known: before.filter((d) => deviceKind(d) === 'sdk').map(locationText),
          until,
        });
        after = follow?.serial
          ? `The controller reboots; it is selected again when it comes back (S/N ${follow.serial}).`
          : 'The controller reboots; it is selected when it comes back in normal mode.';
      } else if (leftInBoot) {
        setAfterFlash({ kind: 'boot-loader', location: locationText(leftInBoot), until });
        after = `The controller is left in its boot loader (${bootDeviceLine(leftInBoot)})${o.kind === 'dry-run' ? ': a dry run still resets it' : ''}. It is selected now.`;
      }
      endPhase(o.title, o.kind);
      fill(resultEl, resultBox(o, r.value, boot, after));
    } else {
      const e = explainError(r.error);
      const cancelled = e.kind === 'cancelled';
      run.outcome = cancelled ? 'cancelled' : 'failed';
      progress = stopProgress(progress);
      if (!flagsEl.querySelector('[data-flag]')) showFlags(null);
      if (e.kind === 'image') refused = { path: args.path, text: r.error };
      if (leftInBoot) setAfterFlash({ kind: 'boot-loader', location: locationText(leftInBoot), until });
      endPhase(cancelled ? 'Flash cancelled: see below.' : 'Flash failed: see below.', run.outcome);
      fill(resultEl, errorBox(e, cancelled, leftInBoot));
      addLog('error', r.error);
    }
    cancelBtn.disabled = true;
    for (const b of boxes) b.disabled = false;
    setFlashing(false);
    renderProgress();
    renderTarget();
    renderLogCount();
  }

  async function onCancel(): Promise<void> {
    try {
      await invoke('cancel_flash');
      addLog('page', 'Cancel requested; the flash stops before its next report.');
    } catch (e) {
      st.set('bad', errorText(e));
    }
  }

  resetView();
  renderLogCount();

  return h(
    'div',
    { class: 'space-y-4' },
    card(
      'Flash',
      'Resets the controller into its boot loader when needed, then writes the image.',
      [target, h('div', { class: 'grid gap-2 md:grid-cols-3' }, dry.el, allowFb.el, ignore.el), notices, confirmBar, st.el],
      [cancelBtn, startBtn],
    ),
    card('Progress', null, [
      phaseEl,
      h('div', { class: 'flex items-center gap-3' }, overallTrack, overallText),
      h('div', { class: 'flex flex-wrap justify-between gap-x-4 gap-y-1 text-xs text-slate-300' }, bytesEl, timeEl),
      sectionsEl,
      h('div', { class: 'border-t border-slate-800 pt-3' }, h('span', { class: 'mb-1.5 block text-xs font-medium uppercase tracking-wider text-slate-300' }, 'Upload flags'), flagsEl),
      resultEl,
    ]),
    card('Log', null, [logEl], [logCount, copyBtn, clearBtn]),
  );
}
