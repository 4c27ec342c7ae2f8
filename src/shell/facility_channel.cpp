#include "shell/facility_channel.hpp"

#include <charconv>

#include "shell/args.hpp"
#include "shell/core.hpp"
#include "shell/facility_core.hpp"
#include "shell/facility_support.hpp"

namespace tonvexa {

Result<Channel> channel_from_json(const Call& call, const Json& value) {
    const char* expected = "a channel of the page (window.__TONVEXA__.channel)";
    if (!value.is_string()) return fail(invalid_type_text(value, expected));
    const std::string& text = value.get_ref<const std::string&>();
    if (!text.starts_with(kChannelPrefix)) return fail(invalid_value_text(value, expected));
    std::string_view digits = std::string_view(text).substr(kChannelPrefix.size());
    std::uint32_t id = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || id == 0) {
        return fail(invalid_value_text(value, expected));
    }
    if (call.app == nullptr) return fail("the application has ended");
    auto window = call.app->core().find_window(call.window.label);
    if (!window) return fail("window not found: " + call.window.label);
    return Channel{call.window.label, window->document(), id};
}

Result<void> send_to_channel(App& app, const Channel& channel, const Json& message) {
    auto window = app.core().find_window(channel.window);
    // The window is gone: nobody is left to hear it.
    if (!window) return {};
    window->send_channel(channel.document, channel.id, message);
    return {};
}

Facility channel_facility() { return make_facility("channel", {}); }

}  // namespace tonvexa
