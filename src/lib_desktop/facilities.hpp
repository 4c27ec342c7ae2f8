// The shell facilities that the set-up step registers for the page: the
// native dialogs and the file system.
#pragma once

#include "shell/context.hpp"

namespace tonvexa {

// "dialog": native message, open and save dialogs.
Facility dialog_facility();
// "fs": file-system access within the granted scopes.
Facility fs_facility();

}  // namespace tonvexa
