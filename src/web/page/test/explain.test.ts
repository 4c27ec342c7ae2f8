import { describe, expect, it } from 'vitest';
import { explainError } from '../src/lib/explain';
import { flashOutcome, skippedMeaning } from '../src/lib/outcome';
import type { FlashResult } from '../src/lib/types';

describe('error texts in plain words', () => {
  it.each([
    ['mở thiết bị lỗi: Access denied (insufficient permissions)', 'permission', /udev rules.*"Device access".*70-tonvexa-suite\.rules.*unplug the controller and plug it in again/],
    ['CRC file MVA sai: tính 0x1A2B, trong file 0x1234', 'image', /Download or copy the image again/],
    ['Invalid MVA magic: 4E 4F', 'image', /right file/],
    ['FlashBoot data out of bounds: need 1048832 but MVA is 120000 bytes', 'image', /without "Allow FlashBoot"/],
    ['Timeout: không thấy bootloader 0000:2244 sau khi reset.', 'boot-loader', /select it and start the flash again/],
    ['Upload cancelled', 'cancelled', /flash again to finish/],
    ['không tìm thấy thiết bị tại bus 1 address 9', 'device', /select the controller again/],
    ['No such device (it may have been disconnected)', 'device', /plug the controller in again/],
    ['Chunk 2 bad ACK: 0x01', 'transfer', /cable/],
    ['Operation timed out', 'transfer', /cable/],
    ['something new', 'other', /log/],
  ])('%s', (text, kind, next) => {
    const e = explainError(text);
    expect(e.text).toBe(text);
    expect(e.kind).toBe(kind);
    expect(e.next).toMatch(next);
    expect(e.meaning.length).toBeGreaterThan(10);
  });

  it('matches whole texts, not look-alikes', () => {
    expect(explainError('Upload cancelled early').kind).toBe('other');
    expect(explainError('Timeout: không thấy bootloader').kind).toBe('other');
  });
});

const result = (over: Partial<FlashResult>): FlashResult =>
  ({
    flags: { code: false, konst: false, config: false, flashboot: false, raw: [0, 0, 0, 0] },
    basic: { warnings: [] },
    wrote_flashboot: false,
    wrote_code: false,
    wrote_const: false,
    wrote_config: false,
    skipped: [],
    ...over,
  }) as unknown as FlashResult;

describe('the outcome of a flash, from its result', () => {
  it.each([
    ['all flags 0', result({ skipped: ['tất cả (4 cờ đều 0)'] }), false, 'nothing', 'Nothing was written'],
    ['every part skipped', result({ skipped: ['Code (cờ tắt)', 'Const (cờ tắt)', 'Config (cờ tắt)'] }), false, 'nothing', 'Nothing was written'],
    ['parts written', result({ wrote_code: true, wrote_config: true, skipped: ['Const (không có dữ liệu)'] }), false, 'written', 'Flash finished: Code, Config written'],
    ['a dry run', result({ wrote_code: true, wrote_const: true, wrote_config: true }), true, 'dry-run', 'Dry run finished: Code, Const, Config walked through, nothing sent to the boot loader'],
  ])('%s', (_name, r, dry, kind, title) => {
    const o = flashOutcome(r, dry);
    expect([o.kind, o.title]).toEqual([kind, title]);
    expect(o.skipped.map((s) => s.text)).toEqual(r.skipped);
  });

  it.each([
    ['tất cả (4 cờ đều 0)', 'the controller asks for nothing (all four upload flags are 0)'],
    ['FlashBoot (allow_flashboot tắt)', 'FlashBoot was due but "Allow FlashBoot" was off'],
    ['Code (cờ tắt)', 'the controller did not ask for Code'],
    ['Config (không có dữ liệu)', 'the image has no usable Config data'],
    ['Code (something else)', ''],
  ])('explains the skipped entry %s', (text, meaning) => {
    expect(skippedMeaning(text)).toBe(meaning);
  });
});
