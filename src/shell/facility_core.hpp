// The shell's built-in facilities that the page reaches with calls named
// "plugin:<facility>|<command>", once the permission check admits them.
#pragma once

#include <vector>

#include "shell/context.hpp"

namespace tonvexa {

// The shell's own facilities, in the order the application registers them
// when it is built: path, event, window, webview, app, resources, image,
// menu, channel. There is no tray facility.
std::vector<Facility> core_facilities();

// Each of them alone.
Facility path_facility();
Facility event_facility();
Facility window_facility();
Facility webview_facility();
Facility app_facility();
Facility resources_facility();
Facility image_facility();
Facility menu_facility();

// The native message, open and save dialogs, and the file system; the
// set-up step registers them.
Facility dialog_facility();
Facility fs_facility();

}  // namespace tonvexa
