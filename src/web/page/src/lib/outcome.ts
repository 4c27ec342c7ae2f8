import type { FlashResult } from './types';

// What a finished flash did, told from its result alone: what was written,
// what was skipped and why, and whether anything was written at all.

export type OutcomeKind = 'written' | 'nothing' | 'dry-run';

export interface PartOutcome {
  part: string;
  wrote: boolean;
}

export interface FlashOutcome {
  kind: OutcomeKind;
  title: string;
  parts: PartOutcome[];
  /** The skipped entries, each the native text with its meaning. */
  skipped: { text: string; meaning: string }[];
}

const PARTS = ['FlashBoot', 'Code', 'Const', 'Config'] as const;

/** The meaning of one entry of the result's skipped list. */
export function skippedMeaning(text: string): string {
  if (text === 'tất cả (4 cờ đều 0)') return 'the controller asks for nothing (all four upload flags are 0)';
  if (text === 'FlashBoot (allow_flashboot tắt)') return 'FlashBoot was due but "Allow FlashBoot" was off';
  const m = /^(Code|Const|Config) \((cờ tắt|không có dữ liệu)\)$/.exec(text);
  if (m) return m[2] === 'cờ tắt' ? `the controller did not ask for ${m[1]}` : `the image has no usable ${m[1]} data`;
  return '';
}

/** Whether the result says each part was written, by part name. */
export function partsWritten(r: FlashResult): Record<string, boolean> {
  return { FlashBoot: r.wrote_flashboot, Code: r.wrote_code, Const: r.wrote_const, Config: r.wrote_config };
}

export function flashOutcome(r: FlashResult, dryRun: boolean): FlashOutcome {
  const wrote = partsWritten(r);
  const parts = PARTS.map((part) => ({ part, wrote: wrote[part] }));
  const written = parts.filter((p) => p.wrote).map((p) => p.part);
  const skipped = r.skipped.map((text) => ({ text, meaning: skippedMeaning(text) }));
  if (dryRun) {
    return {
      kind: 'dry-run',
      title: written.length ? `Dry run finished: ${written.join(', ')} walked through, nothing sent to the boot loader` : 'Dry run finished: nothing walked through',
      parts,
      skipped,
    };
  }
  if (written.length === 0) return { kind: 'nothing', title: 'Nothing was written', parts, skipped };
  return { kind: 'written', title: `Flash finished: ${written.join(', ')} written`, parts, skipped };
}
