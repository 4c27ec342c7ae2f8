// The one handler of the page's own commands, given to the shell at start-up.
#pragma once

#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "shell/call.hpp"

namespace tonvexa {

// Takes one page call. True: the name is one of the program's commands and
// the call is answered exactly once (here, by the command body or by the
// task it starts). False: not one of them; the call is left unanswered and
// the shell answers "Command {} not found".
// The synchronous commands run on the application's serial thread, one
// after another in call order; without an application, on the caller's.
bool dispatch_command(Call& call);

// Decodes the arguments of the command `name` from `payload` exactly as a
// call of it would, in the table's order, and runs nothing: no body, no
// task, no shared state looked at (the shell-supplied "state" is passed
// over), no device, file or network touched. Answers the decoded arguments
// as a JSON object of their keys (flash_mva's options as an object of its
// three switches), or the error text the call would be answered with;
// "Command {} not found" for a name that is not in the table. For fuzzing
// and tests of the decoding.
Result<Json> check_command_arguments(std::string_view name, const CallPayload& payload);

}  // namespace tonvexa
