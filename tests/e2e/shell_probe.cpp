// The shell's window back end with a handler of its own, for end-to-end
// tests of the bridge in the real window: the application's page and
// identity, and four commands that answer, fail, emit and describe the call.
#include <cstdio>
#include <memory>

#include "config/app_config.hpp"
#include "shell/gtk/gtk_app.hpp"
#include "web/asset_table.hpp"

using namespace tonvexa;

namespace {

bool probe_handler(Call& call) {
    const Json* args = std::get_if<Json>(&call.payload);
    if (call.name == "probe_echo") {
        call.resolve(args ? *args : Json());
        return true;
    }
    if (call.name == "probe_fail") {
        call.reject(args && args->contains("text") ? (*args)["text"].get<std::string>() : "no text");
        return true;
    }
    if (call.name == "probe_emit") {
        // From a thread of the blocking pool: the event travels through the
        // main loop to the page.
        std::string name = args ? args->value("name", "") : "";
        Json payload = args ? args->value("payload", Json()) : Json();
        AppHandlePtr handle = call.app_handle();
        Responder reply = call.reply;
        call.app->runtime().spawn_blocking([handle, name, payload, reply] {
            auto sent = handle->emit(name, payload);
            if (sent) {
                reply.resolve(true);
            } else {
                reply.reject(sent.error());
            }
        });
        return true;
    }
    if (call.name == "probe_call") {
        Json described{{"window", call.window.label}, {"origin", call.window.origin}, {"local", call.window.local}};
        if (const Bytes* bytes = std::get_if<Bytes>(&call.payload)) {
            unsigned sum = 0;
            for (auto b : *bytes) sum += b;
            described["bytes"] = bytes->size();
            described["sum"] = sum;
        }
        call.resolve(described);
        return true;
    }
    return false;
}

}  // namespace

int main() {
    AppBuilder builder;
    builder
        .setup([](App& app) -> Result<void> {
            // Sent before the page exists: it waits until the page listens.
            (void)app.emit("probe:early", Json{{"sent", "at set-up"}});
            return {};
        })
        .invoke_handler(&probe_handler);
    auto context = build_app_context(std::make_unique<EmbeddedAssets>());
    if (!context) {
        std::fprintf(stderr, "shell_probe: %s\n", context.error().c_str());
        return 101;
    }
    auto app = build_gtk_app(std::move(builder), std::move(*context), WindowAutomation::allowed);
    if (!app) {
        std::fprintf(stderr, "shell_probe: %s\n", app.error().c_str());
        return 101;
    }
    return (*app)->run();
}
