// Any JSON text as the arguments of flash_mva: the "options" decoder must
// answer every value with options or a refusal text, never crash.
#include <cstddef>
#include <cstdint>

#include "common/json.hpp"
#include "proto/flash_options.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tonvexa;
    Json value = Json::parse(data, data + size, nullptr, false);
    if (value.is_discarded()) return 0;
    // As the whole argument object, and as the value of "options" itself.
    if (value.is_object()) (void)read_flash_options_argument(value);
    Json wrapped = Json::object();
    wrapped["options"] = value;
    auto decoded = read_flash_options_argument(wrapped);
    if (!decoded && decoded.error().empty()) __builtin_trap();
    return 0;
}
