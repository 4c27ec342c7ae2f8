#include "lib_desktop/setup.hpp"

#include <memory>

#include "common/events.hpp"
#include "config/app_config.hpp"
#include "lib_desktop/facilities.hpp"
#include "lib_desktop/state.hpp"

namespace tonvexa {

WindowDefinition setup_main_window() {
    WindowDefinition w;
    w.label = "main";
    w.page = "index.html";
    w.title = std::string(main_window_title);
    w.width = 1080;
    w.height = 720;
    return w;
}

void register_command_state(App& app) {
    // Whether a type was new is not looked at: the step runs once.
    (void)app.state().manage(std::make_shared<HidState>());
    auto cancel = std::make_shared<CancelFlag>();
    (void)app.state().manage(cancel);
    // Closing the program cancels a flash in progress: the job stops before
    // its next report and releases the device, instead of holding the exit
    // for the rest of the image. The boot loader stays in charge, so the
    // flash can simply be started again.
    app.runtime().on_stop([cancel] { cancel->set(); });
}

Result<void> setup_app(App& app) {
    register_command_state(app);
    if (auto registered = app.register_facility(dialog_facility()); !registered) return registered;
    if (auto registered = app.register_facility(fs_facility()); !registered) return registered;

    if (WindowPtr main = app.get_webview_window("main")) {
        // The focus request is made even when showing failed.
        (void)main->show();
        (void)main->set_focus();
        return {};
    }
    (void)app.build_window(setup_main_window());
    return {};
}

}  // namespace tonvexa
