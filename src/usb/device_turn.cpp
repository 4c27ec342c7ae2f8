#include "usb/device_turn.hpp"

#include <condition_variable>
#include <mutex>
#include <set>

#include <libusb-1.0/libusb.h>

#include "usb/device_info.hpp"

namespace tonvexa {
namespace {

struct Turns {
    std::mutex lock;
    std::condition_variable freed;
    std::set<std::uint32_t> held;  // bus << 8 | address
};

Turns& turns() {
    static Turns t;
    return t;
}

}  // namespace

Result<DeviceTurn> DeviceTurn::take(std::uint8_t bus, std::uint8_t address, std::chrono::milliseconds wait) {
    const std::uint32_t key = (std::uint32_t{bus} << 8) | address;
    Turns& t = turns();
    std::unique_lock guard(t.lock);
    if (!t.freed.wait_for(guard, wait, [&] { return t.held.count(key) == 0; })) {
        return fail(usb_error_text(LIBUSB_ERROR_BUSY));
    }
    t.held.insert(key);
    return DeviceTurn(key);
}

DeviceTurn& DeviceTurn::operator=(DeviceTurn&& other) noexcept {
    if (this != &other) {
        release();
        key_ = other.key_;
        other.key_ = kNone;
    }
    return *this;
}

void DeviceTurn::release() noexcept {
    if (key_ == kNone) return;
    Turns& t = turns();
    {
        std::lock_guard guard(t.lock);
        t.held.erase(key_);
    }
    key_ = kNone;
    t.freed.notify_all();
}

}  // namespace tonvexa
