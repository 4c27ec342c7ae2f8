#include "shell/events.hpp"

#include "common/text.hpp"

namespace tonvexa {

bool is_valid_event_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '/' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

Result<void> check_event_name(std::string_view name) {
    if (is_valid_event_name(name)) return {};
    return fail(format("invalid event name `{}`: only letters, digits, `-`, `/`, `:` and `_` are allowed", name));
}

}  // namespace tonvexa
