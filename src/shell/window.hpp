// Windows of the application: their definition, and the handle through which
// native code looks a window up, shows it, focuses it and sends events to its
// page. Handles are used on the event loop thread, except emit(), which may
// be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"

namespace tonvexa {

// Everything a window is created from. Defaults are the shell's own values.
struct WindowDefinition {
    std::string label;
    bool create = true;            // created by the shell when the loop starts
    std::string page = "index.html";  // a path into the embedded page
    std::string title;
    double width = 800;            // inner size, logical pixels
    double height = 600;
    bool center = false;
    std::optional<double> x, y;    // position; none: the shell (or centring) places it
    std::optional<double> min_width, min_height, max_width, max_height;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool decorations = true;
    bool shadow = true;
    bool visible = true;
    bool focus = true;
    bool focusable = true;
    bool fullscreen = false;
    bool maximized = false;
    bool transparent = false;
    bool always_on_top = false;
    bool always_on_bottom = false;
    bool skip_taskbar = false;
    bool content_protected = false;
    bool drag_drop = true;         // the shell's own handling of dropped files
    bool zoom_hotkeys = false;
    bool incognito = false;
    bool browser_extensions = false;
    bool autofill = true;
    std::optional<std::string> user_agent;
};

struct LogicalSize {
    double width = 0, height = 0;
    bool operator==(const LogicalSize&) const = default;
};

struct PhysicalPosition {
    std::int32_t x = 0, y = 0;
    bool operator==(const PhysicalPosition&) const = default;
};

struct PhysicalSize {
    std::uint32_t width = 0, height = 0;
    bool operator==(const PhysicalSize&) const = default;
};

// What can be asked of a window and done to it (event loop thread).
class WindowControls {
public:
    virtual ~WindowControls() = default;

    virtual Result<void> show() = 0;
    virtual Result<void> hide() = 0;
    virtual Result<void> set_focus() = 0;
    virtual Result<void> close() = 0;
    virtual Result<void> maximize() = 0;
    virtual Result<void> unmaximize() = 0;

    virtual std::string title() const = 0;
    virtual PhysicalSize inner_size() const = 0;
    virtual PhysicalSize outer_size() const = 0;
    virtual PhysicalPosition inner_position() const = 0;
    virtual PhysicalPosition outer_position() const = 0;
    virtual double scale_factor() const = 0;
    virtual bool is_visible() const = 0;
    virtual bool is_focused() const = 0;
    virtual bool is_maximized() const = 0;
    virtual bool is_minimized() const = 0;
    virtual bool is_fullscreen() const = 0;
    virtual bool is_resizable() const = 0;
    virtual bool is_decorated() const = 0;
    // The address of the page the window shows now.
    virtual std::string url() const = 0;
};

class Window : public WindowControls {
public:
    virtual const std::string& label() const = 0;

    // Sends the event `name` with `payload` to the page's listeners; from any
    // thread. Events sent before the page listens wait until it does.
    virtual Result<void> emit(std::string_view name, const Json& payload) = 0;
};

using WindowPtr = std::shared_ptr<Window>;

}  // namespace tonvexa
