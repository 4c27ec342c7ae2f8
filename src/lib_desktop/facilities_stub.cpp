// Placeholder facilities until their handlers land: registered under their
// names, they take no command (the shell answers "Command {} not found").
#include "lib_desktop/facilities.hpp"

namespace tonvexa {

Facility dialog_facility() { return {"dialog", [](Call&) { return false; }}; }

Facility fs_facility() { return {"fs", [](Call&) { return false; }}; }

}  // namespace tonvexa
