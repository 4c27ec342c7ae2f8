// The five HID commands: a controller reached through hidapi (hidraw on
// Linux, so the kernel HID driver stays bound). The one open device lives in
// HidState between commands; each command holds HidState's lock for its whole
// exchange with the device.
#pragma once

#include <cstdint>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "lib_desktop/state.hpp"

namespace tonvexa {

// Keeps a held device that still answers (true, whatever the IDs); otherwise
// opens the first HID device with these IDs into the state (true), or finds
// none (false).
Result<bool> hid_request_device(HidState& state, std::uint16_t vendor_id, std::uint16_t product_id);

// Closes the held device, if any.
void hid_disconnect_device(HidState& state);

// Whether a device is held and answers a feature-report read.
bool hid_check_device(HidState& state);

// Writes the output report `report_id` followed by `data`.
Result<void> hid_send_report(HidState& state, std::uint8_t report_id, ByteView data);

// Reads feature report `report_id`: at most `length` bytes, without the
// report ID byte when the device returned it first.
Result<Bytes> hid_receive_feature_report(HidState& state, std::uint8_t report_id, std::uint64_t length);

// The longest `length` hid_receive_feature_report takes: the buffer of
// length + 1 bytes must fit the largest report the HID layer carries.
inline constexpr std::uint64_t kMaxFeatureLength = 16382;

}  // namespace tonvexa
