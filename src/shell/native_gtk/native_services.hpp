// The built-in facilities' native services on GTK3 + WebKitGTK: file and
// message dialogs modal over the calling window, the screens, the desktop's
// theme and the web inspector. For the GTK back end only; the shell's
// interface stays free of GTK types. Event loop thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/facility_native.hpp"

namespace tonvexa {

// The native parts of one window of the application.
struct GtkWindowParts {
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
};

// Finds the parts of the window labelled `label`; none when it is gone.
using GtkWindowLookup = std::function<std::optional<GtkWindowParts>(std::string_view label)>;

std::shared_ptr<NativeServices> make_gtk_native_services(GtkWindowLookup lookup);

// A GTK file pattern for files ending in "." and `extension`, any letter
// case: "mva" -> "*.[mM][vV][aA]"; "*" -> "*".
std::string extension_pattern(std::string_view extension);

// "dark" when the GTK theme is a dark one or the desktop asks for dark
// applications, else "light".
std::string theme_of(bool prefer_dark, std::string_view theme_name, std::string_view gtk_theme_variable);

}  // namespace tonvexa
