// Names of the shell's built-in facilities and commands that other layers
// refer to: the permission catalogue names them, the facilities answer them.
#pragma once

#include <string_view>

namespace tonvexa {

// The prefix of every call of a built-in command: "plugin:" + facility + "|" +
// command, e.g. "plugin:window|title".
inline constexpr std::string_view kPluginPrefix = "plugin:";

// The application facility's query of the shell's own version: the shell's
// name ("shell") followed by "_version".
inline constexpr std::string_view kShellVersionCommand = "shell_version";

// The version that query answers.
inline constexpr std::string_view kShellVersion = "1.0.0";

}  // namespace tonvexa
