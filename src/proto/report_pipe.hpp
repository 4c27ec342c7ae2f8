// The two HID class requests a flash exchanges with the boot loader, behind
// a small interface so that the protocol steps do not depend on how the
// reports travel. `UsbReportPipe` carries them over an open raw USB device.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "usb/open_device.hpp"

namespace tonvexa {

inline constexpr std::uint8_t kReportTypeInput = static_cast<std::uint8_t>(ReportKind::Input);
inline constexpr std::uint8_t kReportTypeOutput = static_cast<std::uint8_t>(ReportKind::Output);

class ReportPipe {
public:
    virtual ~ReportPipe() = default;
    // SET_REPORT of `data` with report ID 0; the USB error text on failure.
    virtual Result<void> set_report(std::uint8_t report_type, ByteView data) = 0;
    // GET_REPORT asking for `length` bytes; the bytes read or the USB error text.
    virtual Result<Bytes> get_report(std::uint8_t report_type, std::size_t length) = 0;
};

// The reports over the control pipe of an open raw USB device (the boot
// loader, opened with kind Boot). Does not own the device.
class UsbReportPipe : public ReportPipe {
public:
    explicit UsbReportPipe(const OpenUsbDevice& device) : device_(device) {}
    Result<void> set_report(std::uint8_t report_type, ByteView data) override;
    Result<Bytes> get_report(std::uint8_t report_type, std::size_t length) override;

private:
    const OpenUsbDevice& device_;
};

}  // namespace tonvexa
