// One exchange at a time per device. Every open raw USB device holds the
// turn of its location (bus and address) from opening to closing, so a
// reading, a raw command and a flash that address the same controller wait
// for each other instead of mixing their requests on its control pipe.
// Devices at different locations never wait for each other.
#pragma once

#include <chrono>
#include <cstdint>

#include "common/result.hpp"

namespace tonvexa {

// How long an opening waits for the exchange before it. Longer than the
// longest exchange of a command or a reading (two requests that time out
// plus the opening), so a waiter behind one stuck exchange still gets in.
inline constexpr std::chrono::milliseconds kDeviceTurnWait{12000};

class DeviceTurn {
public:
    // An empty turn: holds nothing.
    DeviceTurn() noexcept = default;
    // Waits up to `wait` for the location to be free and takes it. Error:
    // "Resource busy" (the USB error text of LIBUSB_ERROR_BUSY) when the
    // wait ran out.
    static Result<DeviceTurn> take(std::uint8_t bus, std::uint8_t address,
                                   std::chrono::milliseconds wait = kDeviceTurnWait);

    DeviceTurn(DeviceTurn&& other) noexcept : key_(other.key_) { other.key_ = kNone; }
    DeviceTurn& operator=(DeviceTurn&& other) noexcept;
    DeviceTurn(const DeviceTurn&) = delete;
    DeviceTurn& operator=(const DeviceTurn&) = delete;
    ~DeviceTurn() { release(); }

    bool held() const noexcept { return key_ != kNone; }
    void release() noexcept;

private:
    static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
    explicit DeviceTurn(std::uint32_t key) noexcept : key_(key) {}

    std::uint32_t key_ = kNone;
};

}  // namespace tonvexa
