import { invoke, listen } from '../bridge';
import { fill, h, icon, ICONS } from '../dom';
import { flashArgs } from '../lib/args';
import { deviceKind, deviceTitle, locationText } from '../lib/devices';
import { errorText, hexText, thousands } from '../lib/format';
import { baseName } from '../lib/firmware_rows';
import { applyProgress, finishProgress, overallPercent, plannedSections, sectionPercent, type FlashProgressState } from '../lib/progress';
import type { FlashLog, FlashProgress, FlashResult, UploadFlags } from '../lib/types';
import { getState, setFlashing, subscribe } from '../state';
import { badge, button, card, checkbox, kvTable, statusLine } from '../ui';
import { getImage, onImage } from './image';

export function flashView(): HTMLElement {
  const dry = checkbox('Dry run', 'Walk through every step without sending anything to the boot loader.', { id: 'opt-dry-run' });
  const allowFb = checkbox('Allow FlashBoot', 'Permit writing the boot stage when it is due. A bad boot stage can brick the controller.', { id: 'opt-allow-flashboot' });
  const ignore = checkbox('Ignore upload flags', 'Write every part with data, whatever the controller asks for.', { id: 'opt-ignore-flags' });

  const target = h('div', { id: 'flash-target' });
  const st = statusLine();
  const confirmBar = h('div', { class: 'hidden', id: 'flash-confirm' });
  const startBtn = button('Start flash', () => onStart(), 'primary', { id: 'flash-start' }, ICONS.bolt);
  const cancelBtn = button('Cancel', () => void onCancel(), 'danger', { id: 'flash-cancel', disabled: true }, ICONS.stop);

  const overallBar = h('div', { class: 'h-full rounded-full bg-sky-500 transition-[width] duration-150', style: { width: '0%' } });
  const overallText = h('span', { class: 'font-mono text-sm tabular-nums text-slate-200', id: 'flash-overall' }, '0 %');
  const sectionsEl = h('div', { class: 'space-y-2', id: 'flash-sections' });
  const flagsEl = h('div', { id: 'flash-flags' }, h('span', { class: 'text-sm text-slate-400' }, 'Not queried yet.'));
  const resultEl = h('div', { id: 'flash-result' });
  const logEl = h('div', { class: 'h-72 overflow-y-auto rounded-md border border-slate-800 bg-slate-950 px-3 py-2 font-mono text-xs leading-relaxed', id: 'flash-log' });
  const logCount = h('span', { class: 'text-xs text-slate-400' });

  let progress: FlashProgressState = { sections: [] };
  let running = false;
  let warnCount = 0;
  let lineCount = 0;

  const renderProgress = (): void => {
    const pct = overallPercent(progress);
    overallBar.style.width = `${pct}%`;
    overallText.textContent = `${pct} %`;
    overallText.dataset.percent = String(pct);
    fill(
      sectionsEl,
      progress.sections.length === 0
        ? h('p', { class: 'text-sm text-slate-400' }, 'Open an image to see its sections.')
        : progress.sections.map((s) => {
            const p = sectionPercent(s);
            const tone = s.status === 'done' ? 'bg-emerald-500' : s.status === 'running' ? 'bg-sky-500' : s.status === 'skipped' ? 'bg-slate-700' : 'bg-slate-700';
            return h(
              'div',
              { class: 'grid grid-cols-[6rem_1fr_11rem] items-center gap-3', 'data-section': s.label, 'data-status': s.status, 'data-percent': String(p) },
              h('span', { class: 'text-sm text-slate-300' }, s.label),
              h('div', { class: 'h-2.5 overflow-hidden rounded-full bg-slate-800' }, h('div', { class: `h-full rounded-full ${tone} transition-[width] duration-150`, style: { width: `${s.status === 'skipped' ? 0 : p}%` } })),
              h(
                'span',
                { class: 'text-right font-mono text-xs tabular-nums text-slate-400' },
                s.status === 'skipped' ? 'skipped' : `${p} % · ${s.chunksDone}/${s.totalChunks} chunks`,
              ),
            );
          }),
    );
  };

  const addLog = (level: string, msg: string): void => {
    const nearBottom = logEl.scrollHeight - logEl.scrollTop - logEl.clientHeight < 24;
    const warn = level === 'warn';
    if (warn) warnCount++;
    lineCount++;
    logEl.append(
      h(
        'div',
        { class: `flex gap-2 ${warn ? 'text-amber-300' : level === 'error' ? 'text-rose-300' : level === 'page' ? 'text-sky-300' : 'text-slate-300'}`, 'data-level': level },
        h('span', { class: 'shrink-0 text-slate-400' }, new Date().toLocaleTimeString()),
        h('span', { class: 'w-10 shrink-0 uppercase text-slate-400' }, level === 'page' ? '' : level),
        h('span', { class: 'min-w-0 whitespace-pre-wrap break-all' }, msg),
      ),
    );
    logCount.textContent = `${lineCount} line${lineCount === 1 ? '' : 's'}${warnCount ? ` · ${warnCount} warning${warnCount === 1 ? '' : 's'}` : ''}`;
    if (nearBottom) logEl.scrollTop = logEl.scrollHeight;
  };

  const showFlags = (f: UploadFlags): void => {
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
        h('span', { class: 'ml-auto font-mono text-xs text-slate-400' }, `raw [${hexText(f.raw)}]`),
      ),
    );
  };

  const quiet = (): void => {};
  listen<FlashLog>('flash-log', (p) => addLog(p.level, p.msg)).catch(quiet);
  listen<FlashProgress>('flash-progress', (p) => {
    progress = applyProgress(progress, p);
    renderProgress();
  }).catch(quiet);
  listen<UploadFlags>('upload-flags', (f) => showFlags(f)).catch(quiet);

  const planFromImage = (): void => {
    if (running) return;
    progress = plannedSections(getImage().inspect, allowFb.box.checked);
    renderProgress();
  };
  allowFb.box.addEventListener('change', planFromImage);

  const renderTarget = (): void => {
    const s = getState();
    const img = getImage();
    const rows: [string, ReturnType<typeof h> | string, ('good' | 'bad' | 'warn')?][] = [];
    rows.push(
      s.selected
        ? ['Controller', `${deviceTitle(s.selected)} · ${locationText(s.selected)} (${deviceKind(s.selected) === 'boot' ? 'boot loader' : 'normal mode, reset first'})${s.selectedPresent ? '' : ' — not attached'}`, s.selectedPresent ? undefined : 'bad']
        : ['Controller', 'none selected', 'bad'],
    );
    rows.push(
      img.path
        ? ['Image', `${baseName(img.origin || img.path)}${img.inspect ? ` · ${img.inspect.mva.chip_name} · ${thousands(img.inspect.mva.total_size)} bytes` : ''}`, img.inspect && !img.inspect.mva.crc_ok ? 'bad' : undefined]
        : ['Image', 'none opened (see Firmware)', 'bad'],
    );
    fill(target, kvTable(rows));
    startBtn.disabled = running || !s.selected || !s.selectedPresent || !img.path;
  };
  subscribe(renderTarget);
  onImage(() => {
    renderTarget();
    planFromImage();
  });

  function onStart(): void {
    const a = flashArgs(getState().selected, getImage().path, { dry_run: dry.box.checked, allow_flashboot: allowFb.box.checked, ignore_flags: ignore.box.checked });
    if (!a.ok) return st.set('bad', a.error);
    if (a.value.options.dry_run) {
      void run(a.value);
      return;
    }
    // A real flash overwrites the controller's firmware: ask once more.
    const s = getState();
    confirmBar.className = 'flex items-center justify-between gap-3 rounded-md border border-rose-700/50 bg-rose-950/40 px-3 py-2 text-sm text-rose-100';
    fill(
      confirmBar,
      h('span', null, `Write ${baseName(getImage().origin || a.value.path)} into ${s.selected ? deviceTitle(s.selected) : 'the controller'} at ${a.value.bus}:${a.value.address}?`),
      h(
        'span',
        { class: 'flex gap-2' },
        button('Back', () => hideConfirm(), 'ghost', { id: 'flash-confirm-no' }),
        button('Write firmware', () => {
          hideConfirm();
          void run(a.value);
        }, 'danger', { id: 'flash-confirm-yes' }),
      ),
    );
  }
  const hideConfirm = (): void => {
    confirmBar.className = 'hidden';
    fill(confirmBar);
  };

  async function run(args: Exclude<ReturnType<typeof flashArgs>, { ok: false }>['value']): Promise<void> {
    running = true;
    setFlashing(true);
    renderTarget();
    cancelBtn.disabled = false;
    progress = plannedSections(getImage().inspect, args.options.allow_flashboot);
    renderProgress();
    fill(resultEl);
    fill(flagsEl, h('span', { class: 'text-sm text-slate-400' }, 'Waiting for the first query…'));
    logEl.replaceChildren();
    warnCount = 0;
    lineCount = 0;
    const mode = args.options.dry_run ? 'dry run' : 'flash';
    addLog('page', `Starting ${mode} of ${args.path} on ${args.bus}:${args.address}`);
    st.set('info', args.options.dry_run ? 'Dry run in progress…' : 'Flashing… do not unplug the controller.');
    try {
      const r = await invoke<FlashResult>('flash_mva', args);
      progress = finishProgress(progress, { FlashBoot: r.wrote_flashboot, Code: r.wrote_code, Const: r.wrote_const, Config: r.wrote_config });
      renderProgress();
      showFlags(r.flags);
      fill(resultEl, flashResult(r, args.options.dry_run));
      st.set('good', args.options.dry_run ? 'Dry run complete.' : 'Firmware upload complete — the controller reboots.');
    } catch (e) {
      const text = errorText(e);
      st.set('bad', text);
      fill(resultEl, h('div', { class: 'rounded-md border border-rose-700/50 bg-rose-950/40 px-3 py-2 text-sm text-rose-200', 'data-error': text }, text));
      addLog('error', text);
    } finally {
      running = false;
      cancelBtn.disabled = true;
      setFlashing(false);
      renderTarget();
    }
  }

  async function onCancel(): Promise<void> {
    try {
      await invoke('cancel_flash');
      addLog('page', 'Cancel requested; the flash stops before its next report.');
    } catch (e) {
      st.set('bad', errorText(e));
    }
  }

  renderProgress();

  return h(
    'div',
    { class: 'space-y-4' },
    card('Flash', 'Resets the controller into its boot loader when needed, then writes the image.', [target, h('div', { class: 'grid gap-2 md:grid-cols-3' }, dry.el, allowFb.el, ignore.el), confirmBar, st.el], [cancelBtn, startBtn]),
    card('Progress', null, [
      h('div', { class: 'flex items-center gap-3' }, h('div', { class: 'h-3 flex-1 overflow-hidden rounded-full bg-slate-800' }, overallBar), overallText),
      sectionsEl,
      h('div', { class: 'border-t border-slate-800 pt-3' }, h('span', { class: 'mb-1.5 block text-xs font-medium uppercase tracking-wider text-slate-400' }, 'Upload flags'), flagsEl),
      resultEl,
    ]),
    card('Log', null, [logEl], [logCount]),
  );
}

function flashResult(r: FlashResult, dryRun: boolean): HTMLElement {
  const part = (name: string, wrote: boolean): HTMLElement => badge(`${name} ${wrote ? (dryRun ? 'walked through' : 'written') : 'not written'}`, wrote ? 'good' : 'neutral', { 'data-part': name, 'data-wrote': String(wrote) });
  return h(
    'div',
    { class: 'space-y-2 rounded-lg border border-emerald-700/40 bg-emerald-950/20 p-3', 'data-result': 'ok' },
    h('div', { class: 'flex items-center gap-2 text-sm font-medium text-emerald-200' }, icon([...ICONS.check], 'size-4'), dryRun ? 'Dry run finished' : 'Flash finished'),
    h('div', { class: 'flex flex-wrap gap-2' }, part('FlashBoot', r.wrote_flashboot), part('Code', r.wrote_code), part('Const', r.wrote_const), part('Config', r.wrote_config)),
    r.skipped.length
      ? h('div', { class: 'text-sm text-slate-300', id: 'flash-skipped' }, h('span', { class: 'text-slate-400' }, 'Skipped: '), r.skipped.join(' · '))
      : null,
    r.basic.warnings.length ? h('ul', { class: 'text-sm text-amber-300' }, r.basic.warnings.map((w) => h('li', null, w))) : null,
  );
}
