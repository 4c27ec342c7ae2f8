// The real window: the application built on GTK3 + WebKitGTK. The interface
// names no GTK type.
#pragma once

#include <memory>

#include "shell/app.hpp"

namespace tonvexa {

// Whether WebDriver may drive the window. Automation lets a process outside
// control the page, so the shipped program always refuses it; only the test
// build of the window (tonvexa-suite-automation) allows it.
enum class WindowAutomation { refused, allowed };

// Builds the application on the GTK main loop of the calling thread: the
// fixed web-view runtime step, the compositing choice (shell/compositing.hpp),
// the display, the web context with the page's scheme, and the context's core
// facilities. Fails with the shell's text.
Result<std::unique_ptr<App>> build_gtk_app(AppBuilder builder, AppContext context,
                                           WindowAutomation automation = WindowAutomation::refused);

}  // namespace tonvexa
