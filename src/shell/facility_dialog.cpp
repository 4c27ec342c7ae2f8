// The dialog facility: the native message, open and save dialogs, answered
// when the user has chosen.
//
//   plugin:dialog|open    {options: {title, defaultPath, multiple, directory,
//                                    filters: [{name, extensions}]}}
//                         -> the chosen path; a list of paths when multiple;
//                            null when cancelled
//   plugin:dialog|save    {options: {title, defaultPath, filters}}
//                         -> the chosen path, or null
//   plugin:dialog|message {message, title, kind: "info"|"warning"|"error",
//                          buttons: "Ok"|"OkCancel"|"YesNo",
//                          okButtonLabel, cancelButtonLabel}
//                         -> true when the user confirmed (OK, Yes)
#include <string>
#include <utility>
#include <vector>

#include "common/text.hpp"
#include "shell/facility_core.hpp"
#include "shell/facility_native.hpp"
#include "shell/facility_support.hpp"

namespace tonvexa {

std::string no_dialogs_text() {
    return "native dialogs are not available: the application has no window on screen";
}

template <>
struct ArgTraits<FileFilter> {
    static constexpr bool optional = false;
    static Result<FileFilter> from_json(const Json& v) {
        if (!v.is_object()) return fail(invalid_type_text(v, "a file filter"));
        FileFilter filter;
        auto name = option_member<std::string>(v, "name", "");
        if (!name) return fail(name.error());
        auto extensions = option_member<std::vector<std::string>>(v, "extensions", {});
        if (!extensions) return fail(extensions.error());
        filter.name = std::move(*name);
        filter.extensions = std::move(*extensions);
        return filter;
    }
};

namespace {

// The members that the open and the save dialog share: title, defaultPath
// and filters.
template <class Options>
Result<void> decode_common_options(const Json& v, Options& o) {
    auto title = option_member<std::optional<std::string>>(v, "title", std::nullopt);
    if (!title) return fail(title.error());
    auto path = option_member<std::optional<std::string>>(v, "defaultPath", std::nullopt);
    if (!path) return fail(path.error());
    auto filters = option_member<std::vector<FileFilter>>(v, "filters", {});
    if (!filters) return fail(filters.error());
    o.title = std::move(*title);
    o.default_path = std::move(*path);
    o.filters = std::move(*filters);
    return {};
}

}  // namespace

template <>
struct ArgTraits<OpenDialogOptions> {
    static constexpr bool optional = true;  // no options: the defaults
    static Result<OpenDialogOptions> from_json(const Json& v) {
        OpenDialogOptions o;
        if (v.is_null()) return o;
        if (!v.is_object()) return fail(invalid_type_text(v, "dialog options"));
        if (auto common = decode_common_options(v, o); !common) return fail(common.error());
        auto multiple = option_member<bool>(v, "multiple", false);
        if (!multiple) return fail(multiple.error());
        auto directory = option_member<bool>(v, "directory", false);
        if (!directory) return fail(directory.error());
        o.multiple = *multiple;
        o.directory = *directory;
        return o;
    }
};

template <>
struct ArgTraits<SaveDialogOptions> {
    static constexpr bool optional = true;
    static Result<SaveDialogOptions> from_json(const Json& v) {
        SaveDialogOptions o;
        if (v.is_null()) return o;
        if (!v.is_object()) return fail(invalid_type_text(v, "dialog options"));
        if (auto common = decode_common_options(v, o); !common) return fail(common.error());
        return o;
    }
};

namespace {

// A text argument that must be one of `names`; its index.
Result<std::size_t> choice_arg(const Call& call, std::string_view key, std::initializer_list<std::string_view> names) {
    auto text = decode_arg<std::optional<std::string>>(call, key);
    if (!text) return fail(text.error());
    if (!*text) return std::size_t{0};
    std::size_t i = 0;
    for (std::string_view n : names) {
        if (**text == n) return i;
        ++i;
    }
    std::string expected;
    for (std::string_view n : names) expected += (expected.empty() ? "one of " : ", ") + std::string(n);
    return fail(invalid_args_text(key, call.name, invalid_value_text(Json(**text), expected)));
}

// The window the dialog belongs to and the services that show it, or the
// error the call is answered with.
Result<std::pair<WindowPtr, std::shared_ptr<NativeServices>>> dialog_host(const Call& call) {
    auto services = call.app->state().get<NativeServices>();
    if (!services) return fail(no_dialogs_text());
    WindowPtr window = call.app->get_webview_window(call.window.label);
    if (!window) return fail(format("window not found: {}", call.window.label));
    return std::make_pair(std::move(window), std::move(services));
}

void open_command(Call& call) {
    auto options = decode_arg<OpenDialogOptions>(call, "options");
    if (!options) return (void)call.reject(options.error());
    auto host = dialog_host(call);
    if (!host) return (void)call.reject(host.error());
    const bool multiple = options->multiple;
    host->second->open_dialog(*host->first, *options,
                              [reply = call.reply, multiple](Result<std::vector<std::string>> chosen) {
                                  if (!chosen) return (void)reply.reject(chosen.error());
                                  if (chosen->empty()) return (void)reply.resolve(nullptr);
                                  if (multiple) return (void)reply.resolve(Json(*chosen));
                                  reply.resolve(Json(chosen->front()));
                              });
}

void save_command(Call& call) {
    auto options = decode_arg<SaveDialogOptions>(call, "options");
    if (!options) return (void)call.reject(options.error());
    auto host = dialog_host(call);
    if (!host) return (void)call.reject(host.error());
    host->second->save_dialog(*host->first, *options, [reply = call.reply](Result<std::optional<std::string>> chosen) {
        if (!chosen) return (void)reply.reject(chosen.error());
        reply.resolve(*chosen ? Json(**chosen) : Json(nullptr));
    });
}

void message_command(Call& call) {
    MessageDialogOptions o;
    auto message = decode_arg<std::string>(call, "message");
    if (!message) return (void)call.reject(message.error());
    auto title = decode_arg<std::optional<std::string>>(call, "title");
    if (!title) return (void)call.reject(title.error());
    auto kind = choice_arg(call, "kind", {"info", "warning", "error"});
    if (!kind) return (void)call.reject(kind.error());
    auto buttons = choice_arg(call, "buttons", {"Ok", "OkCancel", "YesNo"});
    if (!buttons) return (void)call.reject(buttons.error());
    auto ok = decode_arg<std::optional<std::string>>(call, "okButtonLabel");
    if (!ok) return (void)call.reject(ok.error());
    auto cancel = decode_arg<std::optional<std::string>>(call, "cancelButtonLabel");
    if (!cancel) return (void)call.reject(cancel.error());
    o.message = std::move(*message);
    o.title = std::move(*title);
    o.kind = static_cast<MessageKind>(*kind);
    o.buttons = static_cast<MessageButtons>(*buttons);
    o.ok_label = std::move(*ok);
    o.cancel_label = std::move(*cancel);
    auto host = dialog_host(call);
    if (!host) return (void)call.reject(host.error());
    host->second->message_dialog(*host->first, o, [reply = call.reply](Result<bool> confirmed) {
        reply.respond(confirmed ? Result<Json>(Json(*confirmed)) : Result<Json>(fail(confirmed.error())));
    });
}

}  // namespace

Facility dialog_facility() {
    FacilityCommands c;
    c["open"] = open_command;
    c["save"] = save_command;
    c["message"] = message_command;
    return make_facility("dialog", std::move(c));
}

}  // namespace tonvexa
