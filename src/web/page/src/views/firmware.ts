import { fill, h, icon, ICONS } from '../dom';
import { listen } from '../bridge';
import { downloadArgs } from '../lib/args';
import { DRAG_DROP, DRAG_ENTER, DRAG_LEAVE, droppedImage, dropPaths } from '../lib/drop';
import { addr32, byteSize, errorText, hex8, hexN, thousands } from '../lib/format';
import { layoutFlashMap } from '../lib/flashmap';
import { baseName, chipText, crcVerdict, inspectionWarnings, metaRows, planTotals, trailerText } from '../lib/firmware_rows';
import type { InspectResult } from '../lib/types';
import { badge, busy, button, card, input, kvTable, mono, pre, statusLine, table } from '../ui';
import { downloadUrl, dropPath, getImage, onImage, openPath, pickFile, saveBytes } from './image';

// Light region colours, so that the dark region names on them read well.
const REGION_COLOURS: Record<string, string> = {
  FlashBoot: 'bg-violet-400/90 text-slate-950 ring-violet-200/60',
  Code: 'bg-sky-400/90 text-slate-950 ring-sky-200/60',
  Const: 'bg-emerald-400/90 text-slate-950 ring-emerald-200/60',
  Config: 'bg-amber-400/90 text-slate-950 ring-amber-200/60',
};
const regionColour = (name: string): string => REGION_COLOURS[name] ?? 'bg-slate-300/90 text-slate-950 ring-slate-200/60';

export function firmwareView(): HTMLElement {
  const st = statusLine();
  const url = input({ id: 'fw-url', placeholder: 'https://example.com/firmware.mva', type: 'url' });
  const openBtn = button('Open file…', () => void doOpen(), 'primary', { id: 'fw-open' }, ICONS.file);
  const dlBtn = button('Download', () => void doDownload(), 'secondary', { id: 'fw-download' }, ICONS.download);
  const current = h('div', { id: 'fw-current' });
  const body = h('div', { class: 'space-y-4', id: 'fw-inspection' });

  async function doOpen(): Promise<void> {
    await busy(openBtn, async () => {
      try {
        const path = await pickFile();
        if (path) await openPath(path);
      } catch (e) {
        st.set('bad', errorText(e));
      }
    });
  }
  async function doDownload(): Promise<void> {
    const a = downloadArgs(url.value);
    if (!a.ok) return st.set('bad', a.error);
    await busy(dlBtn, () => downloadUrl(a.value.url));
  }

  const drop = h(
    'div',
    {
      id: 'fw-drop',
      class: 'flex items-center justify-center gap-2 rounded-lg border border-dashed border-slate-700 px-4 py-4 text-sm text-slate-400 transition-colors',
    },
    icon([...ICONS.file], 'size-5 text-slate-400'),
    'Drop an .mva file onto the window',
  );
  const dragOn = (on: boolean): void => {
    drop.classList.toggle('border-sky-400', on);
    drop.classList.toggle('bg-sky-500/10', on);
  };
  // In the window the shell takes file drags (anywhere on it) and gives the
  // page the files' real paths; the web drop below serves only a page
  // outside the window (the development server).
  const shellDrops = (): void => {
    void listen(DRAG_ENTER, () => dragOn(true)).catch(() => {});
    void listen(DRAG_LEAVE, () => dragOn(false)).catch(() => {});
    void listen(DRAG_DROP, (payload) => {
      dragOn(false);
      const path = droppedImage(dropPaths(payload));
      if (path) void dropPath(path);
    }).catch(() => {});
  };
  shellDrops();
  drop.addEventListener('dragover', (e) => {
    e.preventDefault();
    dragOn(true);
  });
  drop.addEventListener('dragleave', () => dragOn(false));
  drop.addEventListener('drop', (e) => {
    e.preventDefault();
    dragOn(false);
    const f = e.dataTransfer?.files?.[0];
    if (!f) return;
    void (async () => {
      try {
        const bytes = Array.from(new Uint8Array(await f.arrayBuffer()));
        await saveBytes(f.name, bytes);
      } catch (e2) {
        st.set('bad', errorText(e2));
      }
    })();
  });

  onImage((img) => {
    if (img.loading) st.set('info', img.loading);
    else if (img.error) st.set('bad', img.error);
    else st.set(null);
    if (img.path) {
      fill(
        current,
        h(
          'div',
          { class: 'flex items-center gap-3 rounded-lg bg-slate-950/60 px-3 py-2' },
          icon([...ICONS.file], 'size-5 shrink-0 text-sky-400'),
          h(
            'div',
            { class: 'min-w-0' },
            h('div', { class: 'truncate text-sm font-medium text-slate-100' }, baseName(img.origin || img.path)),
            h('div', { class: 'truncate font-mono text-xs text-slate-400', id: 'fw-path', title: img.path }, img.path),
          ),
          img.source ? badge(img.source === 'file' ? 'file' : img.source === 'download' ? 'downloaded' : 'dropped', 'neutral') : null,
        ),
      );
    } else fill(current);
    if (img.inspect) fill(body, inspection(img.inspect));
    else if (!img.loading) fill(body);
  });

  return h(
    'div',
    { class: 'space-y-4' },
    card(
      'Firmware image',
      'Open an MVA file, download one, or drop one onto the page.',
      [
        h('div', { class: 'flex gap-2' }, url, dlBtn),
        drop,
        current,
        st.el,
      ],
      [openBtn],
    ),
    body,
  );
}

function inspection(r: InspectResult): HTMLElement[] {
  const m = r.mva;
  const crc = crcVerdict(m);
  const warnings = inspectionWarnings(r);
  const totals = planTotals(r);

  const summary = card(
    `${m.chip_name} image`,
    `${thousands(m.total_size)} bytes · ${m.block_count} block${m.block_count === 1 ? '' : 's'}`,
    [
      kvTable([
        ['Chip', chipText(m)],
        ['CRC-16', h('span', { id: 'fw-crc', 'data-ok': String(m.crc_ok) }, badge(crc.text, crc.ok ? 'good' : 'bad'))],
        ['Trailer', trailerText(m)],
        ['Encryption', m.code_meta ? (m.code_meta.encrypted ? 'encrypted' : 'plain') : 'unknown (no metadata)'],
      ]),
      warnings.length
        ? h(
            'ul',
            { class: 'space-y-1 rounded-md border border-amber-700/40 bg-amber-950/30 px-3 py-2 text-sm text-amber-200', id: 'fw-warnings' },
            warnings.map((w) => h('li', { class: 'flex gap-2' }, icon([...ICONS.alert], 'mt-0.5 size-4 shrink-0'), w)),
          )
        : h('p', { class: 'text-sm text-emerald-300', id: 'fw-warnings' }, 'No warnings.'),
    ],
  );

  const map = card('Flash map', 'Regions the image fills, drawn to scale on the flash address axis.', [flashMap(r)]);

  const blocks = card('Blocks', null, [
    table(
      ['#', 'Type', 'Offset', 'Length', 'Flash address', 'Payload'],
      m.blocks.map((b, i) => [
        String(i),
        h('span', null, `${b.name} `, mono(`(0x${hex8(b.id)})`, 'text-slate-400')),
        mono(`0x${b.file_offset.toString(16)}`),
        mono(thousands(b.len_in_file)),
        b.has_flash_addr ? mono(addr32(b.flash_addr)) : h('span', { class: 'text-slate-400' }, '—'),
        mono(`${thousands(b.payload_len)} @ 0x${b.payload_file_offset.toString(16)}`),
      ]),
    ),
  ]);

  const meta = card(
    'Code metadata',
    m.code_meta ? 'Read from the first header of the Code block.' : null,
    m.code_meta
      ? [
          table(
            ['Field', 'Value', ''],
            metaRows(m.code_meta).map((row) => [
              h('span', { class: 'text-slate-300' }, row.label),
              mono(row.value),
              row.check === undefined ? '' : row.check ? badge('ok', 'good') : badge('check', 'warn'),
            ]),
          ),
        ]
      : [h('p', { class: 'text-sm text-amber-300' }, 'No code metadata: the image has no Code block with at least 256 bytes of payload.')],
  );

  const plan = card('Upload plan', `${thousands(totals.bytes)} bytes in ${thousands(totals.chunks)} chunks of 4096 bytes · erase waits ${thousands(totals.eraseMs)} ms`, [
    r.plan.length
      ? table(
          ['Section', 'Bytes', 'Chunks', 'Erase wait', 'Flash address'],
          r.plan.map((s) => [s.label, mono(thousands(s.len)), mono(thousands(s.n_chunks)), mono(`${thousands(s.erase_wait_ms)} ms`), mono(addr32(s.flash_addr))]),
          '',
        )
      : h('p', { class: 'text-sm text-slate-400' }, 'Nothing to write after FlashBoot.'),
    h('div', { class: 'space-y-1' }, h('span', { class: 'text-xs font-medium uppercase tracking-wider text-slate-400' }, 'BASIC command body (56 bytes)'), pre(r.basic_hex, { id: 'fw-basic-hex', class: 'max-h-64 overflow-auto whitespace-pre-wrap break-words rounded-md border border-slate-800 bg-slate-950 px-3 py-2 font-mono text-xs leading-relaxed text-slate-300' })),
  ]);
  plan.querySelector('table')?.setAttribute('id', 'fw-plan');

  const mini = card(
    'FlashBoot mini-MVA',
    'The boot stage as the boot loader receives it.',
    r.mini
      ? [
          kvTable([
            ['Length', `${thousands(r.mini.total_len)} bytes (${thousands(r.mini.hdr_len)} header + ${thousands(r.mini.raw_len)} FlashBoot + 4 CRC)`],
            ['CRC', mono('0x' + hexN(r.mini.crc, 4))],
            ['Verified', r.mini.verified ? badge('yes', 'good') : badge('no', 'bad')],
          ]),
          h('div', { class: 'space-y-1' }, h('span', { class: 'text-xs text-slate-400' }, 'First bytes'), pre(r.mini.head_hex, { class: 'whitespace-pre-wrap break-words rounded-md border border-slate-800 bg-slate-950 px-3 py-2 font-mono text-xs leading-relaxed text-slate-300' })),
          h('div', { class: 'space-y-1' }, h('span', { class: 'text-xs text-slate-400' }, 'Last bytes'), pre(r.mini.tail_hex, { class: 'whitespace-pre-wrap break-words rounded-md border border-slate-800 bg-slate-950 px-3 py-2 font-mono text-xs leading-relaxed text-slate-300' })),
        ]
      : [h('p', { class: 'text-sm text-amber-300', id: 'fw-mini-err' }, r.mini_err ?? 'Not built.')],
  );

  return [summary, map, plan, blocks, meta, mini];
}

function flashMap(r: InspectResult): HTMLElement {
  const layout = layoutFlashMap(r.mva.flash_map);
  if (!layout) return h('p', { class: 'text-sm text-slate-400', id: 'fw-map' }, 'No flash map: the image carries no code metadata.');
  const track = h(
    'div',
    { class: 'relative h-12 rounded-md bg-slate-950 ring-1 ring-slate-800' },
    layout.gaps.map((g) =>
      h('div', { class: 'absolute inset-y-2 bg-[repeating-linear-gradient(45deg,transparent,transparent_4px,rgba(148,163,184,0.08)_4px,rgba(148,163,184,0.08)_8px)]', style: { left: `${g.left}%`, width: `${g.width}%` } }),
    ),
    layout.bars.map((b) =>
      h(
        'div',
        {
          class: `absolute inset-y-1 min-w-[3px] overflow-hidden rounded-sm ring-1 ring-inset ${regionColour(b.name)} ${b.overlaps ? 'outline outline-2 outline-rose-500' : ''}`,
          style: { left: `${b.left}%`, width: `${b.width}%` },
          title: `${b.name}: ${addr32(b.start)}–${addr32(b.end)} (${thousands(b.size)} B)`,
          'data-region': b.name,
          'data-left': b.left.toFixed(3),
          'data-width': b.width.toFixed(3),
        },
        b.width > 8 ? h('span', { class: 'absolute inset-0 flex items-center justify-center truncate px-1 text-xs font-semibold' }, b.name) : null,
      ),
    ),
  );
  const axis = h(
    'div',
    { class: 'relative mt-1 h-4 font-mono text-[0.65rem] text-slate-400' },
    // A narrow window has room for every other address only.
    layout.ticks.map((t, i) =>
      h('span', { class: `absolute ${t.at > 90 ? '-translate-x-full' : t.at < 5 ? '' : '-translate-x-1/2'} ${i % 2 ? 'max-lg:hidden' : ''}`, style: { left: `${t.at}%` } }, addr32(t.addr)),
    ),
  );
  const legend = table(
    ['Region', 'Start', 'End', 'Size'],
    layout.bars.map((b) => [
      h('span', { class: 'flex items-center gap-2' }, h('span', { class: `inline-block size-3 rounded-sm ${regionColour(b.name)}` }), b.name, b.overlaps ? badge('overlaps', 'bad') : null),
      mono(addr32(b.start)),
      mono(addr32(b.end)),
      mono(`${thousands(b.size)} B (${byteSize(b.size)})`),
    ]),
  );
  return h('div', { id: 'fw-map', class: 'space-y-3' }, h('div', null, track, axis), legend);
}

export { getImage };
