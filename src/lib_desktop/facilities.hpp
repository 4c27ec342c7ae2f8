// The shell facilities that the set-up step registers for the page: the
// native dialogs ("dialog": message, open and save) and the file system
// ("fs", within the granted scopes).
#pragma once

#include "shell/facility_core.hpp"
