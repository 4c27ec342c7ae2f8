// Any header value as "Content-Length": a number or none, never a crash; a
// number is only ever read from decimal digits.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib_desktop/download.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto n = tonvexa::parse_content_length(text);
    if (n && text.find_first_of("0123456789") == std::string_view::npos) __builtin_trap();
    return 0;
}
