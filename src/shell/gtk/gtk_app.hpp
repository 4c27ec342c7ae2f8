// The real window: the application built on GTK3 + WebKitGTK. The interface
// names no GTK type.
#pragma once

#include <memory>
#include <string_view>

#include "shell/app.hpp"

namespace tonvexa {

// The environment variable with which the test harness allows WebDriver
// automation of the window ("1"). It is the only variable the program reads
// of its own, and only for end-to-end tests: automation lets a process
// outside control the page.
inline constexpr std::string_view automation_variable = "TONVEXA_AUTOMATION";

// Builds the application on the GTK main loop of the calling thread: the
// fixed web-view runtime step, the display, the web context with the page's
// scheme, and the context's core facilities. Fails with the shell's text.
Result<std::unique_ptr<App>> build_gtk_app(AppBuilder builder, AppContext context);

}  // namespace tonvexa
