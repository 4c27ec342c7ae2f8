// The window and webview facilities: queries of the page's window, its web
// view and the screens, the maximize toggle and the developer tools. Each
// command acts on the window named by the argument "label", or on the
// calling window when there is none.
#include <string>
#include <utility>

#include "common/text.hpp"
#include "shell/facility_core.hpp"
#include "shell/facility_native.hpp"
#include "shell/facility_support.hpp"

namespace tonvexa {
namespace {

Json size_json(PhysicalSize s) { return Json{{"width", s.width}, {"height", s.height}}; }
Json position_json(PhysicalPosition p) { return Json{{"x", p.x}, {"y", p.y}}; }

Json monitor_json(const MonitorInfo& m) {
    Json out = Json::object();
    out["name"] = m.name;
    out["position"] = position_json(m.position);
    out["size"] = size_json(m.size);
    out["scaleFactor"] = m.scale_factor;
    return out;
}

Json optional_monitor_json(const std::optional<MonitorInfo>& m) { return m ? monitor_json(*m) : Json(nullptr); }

Result<WindowPtr> target_window(const Call& call) {
    auto label = decode_arg<std::optional<std::string>>(call, "label");
    if (!label) return fail(label.error());
    const std::string wanted = label->value_or(call.window.label);
    WindowPtr window = call.app->get_webview_window(wanted);
    if (!window) return fail(format("window not found: {}", wanted));
    return window;
}

// The definition a window was configured with; the shell's defaults for a
// window that the configuration does not list.
WindowDefinition definition_of(const Call& call, const Window& window) {
    for (const WindowDefinition& d : call.app->context().config.windows) {
        if (d.label == window.label()) return d;
    }
    return WindowDefinition{};
}

Result<double> number_arg(const Call& call, std::string_view key) {
    auto value = decode_arg<Json>(call, key);
    if (!value) return fail(value.error());
    if (!value->is_number()) return fail(invalid_args_text(key, call.name, invalid_type_text(*value, "f64")));
    return value->get<double>();
}

std::string not_supported_text(std::string_view command) {
    return format("{} is not supported on this platform", command);
}

std::shared_ptr<NativeServices> native(const Call& call) { return call.app->state().get<NativeServices>(); }

// A command answered from the target window alone.
template <class F>
FacilityCommand query(F fn) {
    return answer_with([fn](Call& call) -> Result<Json> {
        auto window = target_window(call);
        if (!window) return fail(window.error());
        return Json(fn(call, **window));
    });
}

}  // namespace

Facility window_facility() {
    FacilityCommands c;
    c["title"] = query([](Call&, Window& w) { return w.title(); });
    c["inner_size"] = query([](Call&, Window& w) { return size_json(w.inner_size()); });
    c["outer_size"] = query([](Call&, Window& w) { return size_json(w.outer_size()); });
    c["inner_position"] = query([](Call&, Window& w) { return position_json(w.inner_position()); });
    c["outer_position"] = query([](Call&, Window& w) { return position_json(w.outer_position()); });
    c["scale_factor"] = query([](Call&, Window& w) { return w.scale_factor(); });
    c["is_fullscreen"] = query([](Call&, Window& w) { return w.is_fullscreen(); });
    c["is_minimized"] = query([](Call&, Window& w) { return w.is_minimized(); });
    c["is_maximized"] = query([](Call&, Window& w) { return w.is_maximized(); });
    c["is_focused"] = query([](Call&, Window& w) { return w.is_focused(); });
    c["is_decorated"] = query([](Call&, Window& w) { return w.is_decorated(); });
    c["is_resizable"] = query([](Call&, Window& w) { return w.is_resizable(); });
    c["is_visible"] = query([](Call&, Window& w) { return w.is_visible(); });
    c["is_enabled"] = query([](Call&, Window&) { return true; });
    c["is_maximizable"] = query([](Call& call, Window& w) { return definition_of(call, w).maximizable; });
    c["is_minimizable"] = query([](Call& call, Window& w) { return definition_of(call, w).minimizable; });
    c["is_closable"] = query([](Call& call, Window& w) { return definition_of(call, w).closable; });
    c["is_always_on_top"] = query([](Call& call, Window& w) { return definition_of(call, w).always_on_top; });
    c["theme"] = query([](Call& call, Window& w) {
        auto services = native(call);
        auto theme = services ? services->theme(w) : std::nullopt;
        return theme ? Json(*theme) : Json(nullptr);
    });
    c["current_monitor"] = query([](Call& call, Window& w) {
        auto services = native(call);
        return optional_monitor_json(services ? services->monitor_of(w) : std::nullopt);
    });
    c["primary_monitor"] = answer_with([](Call& call) -> Result<Json> {
        auto services = native(call);
        if (!services) return Json(nullptr);
        for (const MonitorInfo& m : services->monitors()) {
            if (m.primary) return monitor_json(m);
        }
        return Json(nullptr);
    });
    c["available_monitors"] = answer_with([](Call& call) -> Result<Json> {
        Json out = Json::array();
        if (auto services = native(call)) {
            for (const MonitorInfo& m : services->monitors()) out.push_back(monitor_json(m));
        }
        return out;
    });
    c["monitor_from_point"] = answer_with([](Call& call) -> Result<Json> {
        auto x = number_arg(call, "x");
        if (!x) return fail(x.error());
        auto y = number_arg(call, "y");
        if (!y) return fail(y.error());
        auto services = native(call);
        if (!services) return Json(nullptr);
        for (const MonitorInfo& m : services->monitors()) {
            if (*x >= m.position.x && *y >= m.position.y && *x < m.position.x + double(m.size.width) &&
                *y < m.position.y + double(m.size.height)) {
                return monitor_json(m);
            }
        }
        return Json(nullptr);
    });
    c["cursor_position"] = answer_with([](Call& call) -> Result<Json> {
        auto services = native(call);
        auto position = services ? services->cursor_position() : std::nullopt;
        if (!position) return fail("the cursor position is not known: the application has no window on screen");
        return position_json(*position);
    });
    c["get_all_windows"] = answer_with([](Call& call) -> Result<Json> {
        Json out = Json::array();
        for (const WindowPtr& w : call.app->windows()) out.push_back(w->label());
        return out;
    });
    c["internal_toggle_maximize"] = answer_with([](Call& call) -> Result<Json> {
        auto window = target_window(call);
        if (!window) return fail(window.error());
        Window& w = **window;
        // A window that may not be resized or maximized stays as it is.
        if (!w.is_resizable() || !definition_of(call, w).maximizable) return Json(nullptr);
        auto done = w.is_maximized() ? w.unmaximize() : w.maximize();
        if (!done) return fail(done.error());
        return Json(nullptr);
    });
    // Names of things that Linux windows do not have.
    for (const char* name : {"activity_name", "scene_identifier"}) {
        c[name] = answer_with([name](Call&) -> Result<Json> { return fail(not_supported_text(name)); });
    }
    return make_facility("window", std::move(c));
}

Facility webview_facility() {
    FacilityCommands c;
    // Each window holds one web view of the same label, filling the window.
    c["get_all_webviews"] = answer_with([](Call& call) -> Result<Json> {
        Json out = Json::array();
        for (const WindowPtr& w : call.app->windows()) {
            out.push_back(Json{{"label", w->label()}, {"windowLabel", w->label()}});
        }
        return out;
    });
    c["webview_position"] = query([](Call&, Window&) { return position_json({}); });
    c["webview_size"] = query([](Call&, Window& w) { return size_json(w.inner_size()); });
    c["internal_toggle_devtools"] = answer_with([](Call& call) -> Result<Json> {
        auto window = target_window(call);
        if (!window) return fail(window.error());
        auto services = native(call);
        if (!services) return fail("the developer tools need the window on screen");
        if (auto toggled = services->toggle_devtools(**window); !toggled) return fail(toggled.error());
        return Json(nullptr);
    });
    return make_facility("webview", std::move(c));
}

}  // namespace tonvexa
