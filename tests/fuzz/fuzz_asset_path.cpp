// Any request path of the page: the key it becomes is always valid UTF-8 (it
// is compared with the table's keys and may be logged) and never crashes the
// percent-decoder.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "shell/assets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view path(reinterpret_cast<const char*>(data), size);
    const std::string key = tonvexa::asset_key_for_path(path);
    (void)tonvexa::percent_decode_path(path);
    try {
        (void)tonvexa::Json(key).dump();
    } catch (const tonvexa::Json::exception&) {
        __builtin_trap();
    }
    if (key.empty()) __builtin_trap();
    return 0;
}
