// Menus drawn with GTK from the shell's menu model: each window's bar (above
// its web view), pop-ups, accelerators, and the work of the predefined items.
// Event loop thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/app.hpp"
#include "shell/facility_menu.hpp"

namespace tonvexa {

// What a window lends to its menus: the bar goes first into `box`, above
// the web view; the bar's accelerators go into `accel`.
struct GtkMenuWindow {
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    GtkBox* box = nullptr;
    GtkAccelGroup* accel = nullptr;
};

// The application's windows by label, none when gone; and all labels.
struct GtkMenuWindows {
    std::function<std::optional<GtkMenuWindow>(std::string_view label)> find;
    std::function<std::vector<std::string>()> labels;
};

std::shared_ptr<MenuHost> make_gtk_menu_host(App& app, GtkMenuWindows windows);

}  // namespace tonvexa
