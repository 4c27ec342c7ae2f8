// The application, event and resources facilities, and the order in which
// the shell registers its own facilities.
#include <cstdint>
#include <mutex>
#include <set>
#include <utility>

#include "common/text.hpp"
#include "shell/events.hpp"
#include "shell/facility_channel.hpp"
#include "shell/facility_core.hpp"
#include "shell/facility_names.hpp"
#include "shell/facility_resources.hpp"
#include "shell/facility_support.hpp"

namespace tonvexa {

namespace {

// Listener ids that a facility gives out and takes back, bounded so that a
// page cannot grow the table without end.
class ListenerIds {
public:
    static constexpr std::size_t max_listeners = 10000;

    Result<std::uint32_t> add() {
        std::lock_guard guard(lock_);
        if (ids_.size() >= max_listeners) {
            return fail(format("too many listeners (at most {}): remove some first", max_listeners));
        }
        const std::uint32_t id = next_++;
        ids_.insert(id);
        return id;
    }
    void remove(std::uint32_t id) {
        std::lock_guard guard(lock_);
        ids_.erase(id);
    }

private:
    std::mutex lock_;
    std::uint32_t next_ = 1;
    std::set<std::uint32_t> ids_;
};

// The page's event listeners. The shell hands every event to the page,
// whose bridge calls its own callbacks; this table keeps the ids that listen
// gives out and unlisten takes back.
class EventListeners : public ListenerIds {};

// Listeners of application events (the page's register_listener). Linux has
// none of the events they are for, so nothing is ever sent to them; the ids
// are kept until removed.
class AppListeners : public ListenerIds {};

}  // namespace

Facility app_facility() {
    auto config = [](Call& call) -> const AppConfiguration& { return call.app->context().config; };
    FacilityCommands c;
    c["name"] = answer_with([config](Call& call) -> Result<Json> { return Json(config(call).product_name); });
    c["version"] = answer_with([config](Call& call) -> Result<Json> { return Json(config(call).version); });
    c["identifier"] = answer_with([config](Call& call) -> Result<Json> { return Json(config(call).identifier); });
    c[std::string(kShellVersionCommand)] = answer_with([](Call&) -> Result<Json> { return Json(kShellVersion); });
    // The program runs as built, from no installer package of a known kind.
    c["bundle_type"] = answer_with([](Call&) -> Result<Json> { return Json(nullptr); });
    c["supports_multiple_windows"] = answer_with([](Call&) -> Result<Json> { return Json(true); });
    c["register_listener"] = answer_with([](Call& call) -> Result<Json> {
        auto event = decode_arg<std::string>(call, "event");
        if (!event) return fail(event.error());
        if (event->empty()) return fail(invalid_args_text("event", call.name, "the event name is empty"));
        auto handler = decode_arg<Json>(call, "handler");
        if (!handler) return fail(handler.error());
        if (auto channel = channel_from_json(call, *handler); !channel) {
            return fail(invalid_args_text("handler", call.name, channel.error()));
        }
        auto id = facility_state<AppListeners>(*call.app)->add();
        if (!id) return fail(id.error());
        return Json(*id);
    });
    c["remove_listener"] = answer_with([](Call& call) -> Result<Json> {
        auto event = decode_arg<std::string>(call, "event");
        if (!event) return fail(event.error());
        auto id = decode_arg<std::uint32_t>(call, "id");
        if (!id) return fail(id.error());
        facility_state<AppListeners>(*call.app)->remove(*id);
        return Json(nullptr);
    });
    return make_facility("app", std::move(c));
}

namespace {

// The window an event is sent to: its label as a text, or an object with
// the member "label".
Result<std::string> target_label(const Json& target) {
    if (target.is_string()) return target.get<std::string>();
    if (target.is_object()) {
        auto it = target.find("label");
        if (it != target.end() && it->is_string()) return it->get<std::string>();
    }
    return fail(invalid_type_text(target, "a window label"));
}

}  // namespace

Facility event_facility() {
    FacilityCommands c;
    c["listen"] = answer_with([](Call& call) -> Result<Json> {
        auto event = decode_arg<std::string>(call, "event");
        if (!event) return fail(event.error());
        if (auto checked = check_event_name(*event); !checked) return fail(checked.error());
        auto id = facility_state<EventListeners>(*call.app)->add();
        if (!id) return fail(id.error());
        return Json(*id);
    });
    c["unlisten"] = answer_with([](Call& call) -> Result<Json> {
        auto event = decode_arg<std::string>(call, "event");
        if (!event) return fail(event.error());
        auto id = decode_arg<std::uint32_t>(call, "eventId");
        if (!id) return fail(id.error());
        facility_state<EventListeners>(*call.app)->remove(*id);
        return Json(nullptr);
    });
    c["emit"] = answer_with([](Call& call) -> Result<Json> {
        auto event = decode_arg<std::string>(call, "event");
        if (!event) return fail(event.error());
        auto payload = decode_arg<std::optional<Json>>(call, "payload");
        if (!payload) return fail(payload.error());
        if (auto sent = call.app->emit(*event, payload->value_or(nullptr)); !sent) return fail(sent.error());
        return Json(nullptr);
    });
    c["emit_to"] = answer_with([](Call& call) -> Result<Json> {
        auto target = decode_arg<Json>(call, "target");
        if (!target) return fail(target.error());
        auto label = target_label(*target);
        if (!label) return fail(invalid_args_text("target", call.name, label.error()));
        auto event = decode_arg<std::string>(call, "event");
        if (!event) return fail(event.error());
        auto payload = decode_arg<std::optional<Json>>(call, "payload");
        if (!payload) return fail(payload.error());
        WindowPtr window = call.app->get_webview_window(*label);
        if (!window) return fail(format("window not found: {}", *label));
        if (auto sent = window->emit(*event, payload->value_or(nullptr)); !sent) return fail(sent.error());
        return Json(nullptr);
    });
    return make_facility("event", std::move(c));
}

Facility resources_facility() {
    FacilityCommands c;
    c["close"] = answer_with([](Call& call) -> Result<Json> {
        auto rid = decode_arg<std::uint32_t>(call, "rid");
        if (!rid) return fail(rid.error());
        if (auto closed = facility_state<ResourceTable>(*call.app)->close(*rid); !closed) return fail(closed.error());
        return Json(nullptr);
    });
    return make_facility("resources", std::move(c));
}

std::vector<Facility> core_facilities() {
    std::vector<Facility> out;
    out.push_back(path_facility());
    out.push_back(event_facility());
    out.push_back(window_facility());
    out.push_back(webview_facility());
    out.push_back(app_facility());
    out.push_back(resources_facility());
    out.push_back(image_facility());
    out.push_back(menu_facility());
    out.push_back(channel_facility());
    return out;
}

}  // namespace tonvexa
