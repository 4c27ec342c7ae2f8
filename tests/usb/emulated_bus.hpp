// The fixture of the USB layer's device tests: an emulated bus created before
// the product's first use of libusb (every test runs in a process of its own
// under umockdev-wrapper), plus helpers to read what libusb itself sees.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <libusb-1.0/libusb.h>

#include "emulator/testbed.hpp"
#include "usb/boot.hpp"
#include "usb/device_info.hpp"

namespace tonvexa::usbtest {

namespace emu = tonvexa::emu;
using namespace std::chrono_literals;

// The error text of a failed result, "" when it succeeded.
template <class T>
std::string error_of(const Result<T>& result) {
    return result ? std::string() : result.error();
}

class EmulatedBus : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(emu::in_emulated_environment()) << "run under umockdev-wrapper"; }

    // The location texts of every device of the default context's list, in
    // libusb's own order: the order the product must keep.
    static std::vector<std::string> libusb_order() {
        std::vector<std::string> out;
        if (!ensure_usb_started()) return out;
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(nullptr, &list);
        for (ssize_t i = 0; i < n; ++i) {
            out.push_back(location_text(libusb_get_bus_number(list[i]), libusb_get_device_address(list[i])));
        }
        if (n >= 0) libusb_free_device_list(list, 1);
        return out;
    }

    static std::string where(const emu::Location& at) { return location_text(at.bus, at.address); }

    static std::vector<std::string> locations(const std::vector<UsbDeviceInfo>& devices) {
        std::vector<std::string> out;
        for (const auto& d : devices) out.push_back(location_text(d.bus, d.address));
        return out;
    }

    // Waits until libusb lists exactly `count` devices (devices plugged
    // after libusb started arrive through its hotplug thread).
    static bool wait_for_listed(std::size_t count) {
        return emu::Testbed::wait_until([&] { return libusb_order().size() == count; }, 2000ms);
    }

    // Waits until libusb lists a device at `at`.
    static bool wait_for_location(const emu::Location& at) {
        const std::string text = where(at);
        return emu::Testbed::wait_until(
            [&] {
                const auto order = libusb_order();
                return std::find(order.begin(), order.end(), text) != order.end();
            },
            2000ms);
    }

    emu::Testbed bed_;
};

}  // namespace tonvexa::usbtest
