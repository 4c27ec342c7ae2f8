#include "proto/report_pipe.hpp"

#include <utility>

namespace tonvexa {

Result<void> UsbReportPipe::set_report(std::uint8_t report_type, ByteView data) {
    // The number of bytes the transfer reports is not looked at.
    auto sent = control_set_report(device_, report_type, data);
    if (!sent) return fail(std::move(sent.error()));
    return {};
}

Result<Bytes> UsbReportPipe::get_report(std::uint8_t report_type, std::size_t length) {
    return control_get_report(device_, report_type, length);
}

}  // namespace tonvexa
