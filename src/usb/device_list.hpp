// A libusb device list of the default context, freed together with its
// references when it goes out of scope. Used by the listing and by the
// opening of a device; nothing keeps one beyond a call.
#pragma once

#include <cstddef>
#include <span>
#include <utility>

#include <libusb-1.0/libusb.h>

#include "common/result.hpp"

namespace tonvexa {

class UsbDeviceList {
public:
    // Starts libusb if needed and takes a fresh device list. Errors: the
    // start-up text, or the USB error text of libusb_get_device_list alone.
    static Result<UsbDeviceList> get();

    UsbDeviceList(UsbDeviceList&& other) noexcept
        : list_(std::exchange(other.list_, nullptr)), count_(std::exchange(other.count_, 0)) {}
    UsbDeviceList& operator=(UsbDeviceList&&) = delete;
    UsbDeviceList(const UsbDeviceList&) = delete;
    UsbDeviceList& operator=(const UsbDeviceList&) = delete;
    ~UsbDeviceList() {
        if (list_ != nullptr) libusb_free_device_list(list_, 1);
    }

    std::span<libusb_device* const> devices() const { return {list_, count_}; }

private:
    UsbDeviceList(libusb_device** list, std::size_t count) : list_(list), count_(count) {}

    libusb_device** list_ = nullptr;
    std::size_t count_ = 0;
};

}  // namespace tonvexa
