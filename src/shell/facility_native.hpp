// What the built-in facilities need of the platform beyond the Window handle:
// the native dialogs, the screens, the theme and the developer tools. The
// real window's back end registers an implementation in the application's
// state (`app.state().manage<NativeServices>(...)`); without one (the
// headless back end) dialogs fail with `no_dialogs_text()` and there are no
// screens.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "shell/window.hpp"

namespace tonvexa {

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;  // without the dot; "*" for any
};

struct OpenDialogOptions {
    std::optional<std::string> title;
    std::optional<std::string> default_path;  // a directory, or a file in one
    bool multiple = false;
    bool directory = false;
    std::vector<FileFilter> filters;
};

struct SaveDialogOptions {
    std::optional<std::string> title;
    std::optional<std::string> default_path;  // a file name, a directory, or a file in one
    std::vector<FileFilter> filters;
};

enum class MessageKind { Info, Warning, Error };
enum class MessageButtons { Ok, OkCancel, YesNo };

struct MessageDialogOptions {
    std::string message;
    std::optional<std::string> title;
    MessageKind kind = MessageKind::Info;
    MessageButtons buttons = MessageButtons::Ok;
    std::optional<std::string> ok_label;      // replaces "OK" / "Yes"
    std::optional<std::string> cancel_label;  // replaces "Cancel" / "No"
};

struct MonitorInfo {
    std::string name;
    PhysicalPosition position;
    PhysicalSize size;
    double scale_factor = 1.0;
    bool primary = false;
};

class NativeServices {
public:
    virtual ~NativeServices() = default;

    // The dialogs, modal over `parent`. Each calls `done` exactly once, on
    // the event loop thread, when the user has chosen. Event loop thread.
    // Open: the chosen paths, empty when cancelled.
    virtual void open_dialog(const Window& parent, const OpenDialogOptions& options,
                             std::function<void(Result<std::vector<std::string>>)> done) = 0;
    // Save: the chosen path, none when cancelled.
    virtual void save_dialog(const Window& parent, const SaveDialogOptions& options,
                             std::function<void(Result<std::optional<std::string>>)> done) = 0;
    // Message: true when the user confirmed (OK, Yes), false otherwise.
    virtual void message_dialog(const Window& parent, const MessageDialogOptions& options,
                                std::function<void(Result<bool>)> done) = 0;

    // The screens; the monitor that shows most of `window`, if any.
    virtual std::vector<MonitorInfo> monitors() = 0;
    virtual std::optional<MonitorInfo> monitor_of(const Window& window) = 0;
    // "light" or "dark", as the desktop's theme asks.
    virtual std::optional<std::string> theme(const Window& window) = 0;
    // Opens or closes the web inspector of the window's web view.
    virtual Result<void> toggle_devtools(const Window& window) = 0;
    // Where the mouse pointer is on the desktop, in physical pixels; none
    // when the system does not say.
    virtual std::optional<PhysicalPosition> cursor_position() { return std::nullopt; }
};

// The answer of a dialog call when the application has no window on screen.
std::string no_dialogs_text();

}  // namespace tonvexa
