// Shared state of the command surface, registered once by the set-up step.
#pragma once

#include <mutex>

#include <hidapi/hidapi.h>

#include "common/events.hpp"

namespace tonvexa {

// The connection to one controller over the HID library. Every HID command
// takes `lock` and holds it for its whole exchange with the device, so two
// HID exchanges never overlap. `device` is null when no device is open.
struct HidState {
    std::mutex lock;
    hid_device* device = nullptr;

    HidState() = default;
    HidState(const HidState&) = delete;
    HidState& operator=(const HidState&) = delete;
    ~HidState() {
        if (device != nullptr) hid_close(device);
    }
};

}  // namespace tonvexa
