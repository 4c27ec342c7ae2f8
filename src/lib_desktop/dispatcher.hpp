// The one handler of the page's own commands, given to the shell at start-up.
#pragma once

#include "shell/call.hpp"

namespace tonvexa {

// Takes one page call. True: the name is one of the program's commands and
// the call is answered exactly once (here, by the command body or by the
// task it starts). False: not one of them; the call is left unanswered and
// the shell answers "Command {} not found".
bool dispatch_command(Call& call);

}  // namespace tonvexa
