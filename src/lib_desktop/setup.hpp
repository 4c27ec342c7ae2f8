// The program's set-up step, run once by the shell on the event loop's
// thread after it has created the configured windows.
#pragma once

#include "common/result.hpp"
#include "shell/app.hpp"

namespace tonvexa {

// Registers HidState (no device) and CancelFlag (false), then the dialog
// and file-system facilities (a failure to register either fails the step),
// then shows and focuses window "main", or builds it when the shell has none
// (title, page "index.html", 1080 x 720, every other property at the shell's
// default). Failures of show, focus and build are dropped.
Result<void> setup_app(App& app);

// The shared states of the commands: HidState (no device) and CancelFlag
// (false), which is set when the application stops, so that a flash in
// progress ends before its next report and releases the device.
void register_command_state(App& app);

// The window set-up builds when there is no window "main".
WindowDefinition setup_main_window();

}  // namespace tonvexa
