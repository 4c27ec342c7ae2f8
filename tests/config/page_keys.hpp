// The 104 command keys that the page may call, typed in from the product's
// table, to compare with what resolving the grant produces.
#pragma once

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/permission_catalogue.hpp"
#include "config/permission_set.hpp"
#include "shell/facility_names.hpp"

namespace tonvexa::test {

using Strings = std::vector<std::string>;

// The commands the page may call, by facility, as the product grants them.
inline Strings expected_page_keys() {
    struct Facility {
        std::string_view name;
        std::vector<std::string_view> commands;
    };
    const Facility facilities[] = {
        {"app",
         {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
          kShellVersionCommand, "version"}},
        {"dialog", {"message", "open", "save"}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}},
        {"fs",
         {"exists", "mkdir", "read_dir", "read_file", "read_text_file", "read_text_file_lines",
          "read_text_file_lines_next", "scope-app-index", "scope-app-recursive"}},
        {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"menu",
         {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
          "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
          "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
          "set_text", "text"}},
        {"path",
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
        {"resources", {"close"}},
        {"tray",
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
          "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
          "set_visible"}},
        {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
        {"window",
         {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
          "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
          "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
          "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
          "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"}},
    };
    Strings keys;
    for (const Facility& f : facilities) {
        for (std::string_view c : f.commands) keys.push_back("plugin:" + std::string(f.name) + "|" + std::string(c));
    }
    std::sort(keys.begin(), keys.end());
    return keys;
}

// Every command that a permission of the catalogue allows or denies and that
// is not among `granted` (sorted), as the key a page would call.
inline Strings other_catalogue_keys(const PermissionCatalogue& catalogue, const Strings& granted) {
    std::set<std::string> keys;
    for (const auto& [key, manifest] : catalogue.manifests) {
        for (const auto& [id, p] : manifest.permissions) {
            for (const auto* list : {&p.commands_allow, &p.commands_deny}) {
                for (const std::string& command : *list) {
                    std::string k = command_key(facility_of_manifest(key), command);
                    if (!std::binary_search(granted.begin(), granted.end(), k)) keys.insert(std::move(k));
                }
            }
        }
    }
    return {keys.begin(), keys.end()};
}

}  // namespace tonvexa::test
