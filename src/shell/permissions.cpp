#include "shell/permissions.hpp"

namespace tonvexa {

bool split_plugin_command(std::string_view name, std::string_view& facility, std::string_view& command) {
    constexpr std::string_view prefix = "plugin:";
    if (!name.starts_with(prefix)) return false;
    std::string_view rest = name.substr(prefix.size());
    std::size_t bar = rest.find('|');
    if (bar == std::string_view::npos) return false;
    facility = rest.substr(0, bar);
    command = rest.substr(bar + 1);
    return true;
}

}  // namespace tonvexa
