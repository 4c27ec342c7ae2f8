// Placeholder dispatcher until the command table lands: it takes no command,
// so the shell answers every call "Command {} not found".
#include "lib_desktop/dispatcher.hpp"

namespace tonvexa {

bool dispatch_command(Call&) { return false; }

}  // namespace tonvexa
