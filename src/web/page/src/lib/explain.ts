// Plain words for the error texts of the native side: what happened and what
// to do next. The native text itself is always shown too, exactly as it
// came; this only adds the explanation beside it.

export type ErrorKind = 'image' | 'permission' | 'device' | 'boot-loader' | 'cancelled' | 'transfer' | 'other';

export interface Explanation {
  /** The native error text, unchanged. */
  text: string;
  kind: ErrorKind;
  /** What the text means, in plain words. */
  meaning: string;
  /** What the user can do now. */
  next: string;
}

interface Rule {
  test: RegExp;
  kind: ErrorKind;
  meaning: string;
  next: string;
}

const RULES: Rule[] = [
  {
    test: /Access denied \(insufficient permissions\)/,
    kind: 'permission',
    meaning: 'Your user account is not allowed to open this USB device.',
    next:
      'Install the udev rules (README, section "Device access": packaging/udev/70-tonvexa-suite.rules), then unplug the controller and plug it in again.',
  },
  {
    test: /^CRC file MVA sai: /,
    kind: 'image',
    meaning: "The image file is damaged: its checksum does not match its contents. Nothing was sent to the controller.",
    next: 'Download or copy the image again, then open the new file on the Firmware tab.',
  },
  {
    test: /^(File too small: |Invalid MVA magic: |Invalid block_count: |Unexpected EOF at block header |Block 0x[0-9a-f]+ at 0x)/,
    kind: 'image',
    meaning: 'The file is not a usable MVA firmware image. Nothing was sent to the controller.',
    next: 'Check that you opened the right file; download or copy it again if it may be cut short.',
  },
  {
    test: /^(FlashBoot data out of bounds: |Missing code metadata for FlashBoot|mini-MVA < 5 byte|header block Code nằm ngoài mini-MVA)/,
    kind: 'image',
    meaning: 'The boot stage (FlashBoot) cannot be built from this image, so it cannot be written.',
    next: 'Flash without "Allow FlashBoot", or use another image.',
  },
  {
    test: /^Timeout: không thấy bootloader 0000:2244 sau khi reset\.$/,
    kind: 'boot-loader',
    meaning: 'The controller was asked to restart into its boot loader, but no new boot loader appeared within 9 seconds.',
    next:
      'Check the cable, then look at the device list: if the controller shows up as a boot loader, select it and start the flash again; otherwise unplug it and plug it in again.',
  },
  {
    test: /^Upload cancelled$/,
    kind: 'cancelled',
    meaning: 'The flash was cancelled before it ended. The controller stays in its boot loader with part of the image.',
    next: 'Select the boot loader in the device list and start the flash again to finish it.',
  },
  {
    test: /^không tìm thấy thiết bị tại bus \d+ address \d+$/,
    kind: 'device',
    meaning: 'No device is attached at that bus and address any more: it was unplugged, or it restarted at another address.',
    next: 'Wait for the device list to update, select the controller again and start again.',
  },
  {
    test: /^sai loại thiết bị: /,
    kind: 'device',
    meaning: 'Another kind of device is now at that location than the one expected.',
    next: 'Wait for the device list to update and select the controller again.',
  },
  {
    test: /^mở thiết bị lỗi: Resource busy/,
    kind: 'permission',
    meaning: 'Another program holds this USB device.',
    next: 'Close the other program that uses the controller, then try again.',
  },
  {
    test: /No such device \(it may have been disconnected\)/,
    kind: 'device',
    meaning: 'The device left the bus while it was being used.',
    next: 'Check the cable and plug the controller in again. If it comes back as a boot loader, select it and flash again.',
  },
  {
    test: /^(Operation timed out|Pipe error|Input\/Output Error|Overflow)$|^phản hồi |^Chunk \d+ bad ACK: /,
    kind: 'transfer',
    meaning: 'The controller did not answer as expected during the exchange. The controller is probably left in its boot loader.',
    next: 'Check the cable (use a port on the computer itself, not a hub), then select the boot loader and flash again.',
  },
];

export function explainError(text: string): Explanation {
  for (const r of RULES) {
    if (r.test.test(text)) return { text, kind: r.kind, meaning: r.meaning, next: r.next };
  }
  return {
    text,
    kind: 'other',
    meaning: 'The operation stopped with this error.',
    next: 'Read the log for the last step that ran, check the cable and try again.',
  };
}
