// Message formatting. Messages follow the {} placeholder syntax of the fmt
// library ({:04X}, {:<8}, {:x}); libstdc++ 12 has no <format>.
#pragma once

#include <fmt/format.h>

namespace tonvexa {
using fmt::format;
}  // namespace tonvexa
