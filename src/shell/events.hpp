// Names of the events that native code sends to the page.
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tonvexa {

// True when `name` is not empty and made only of ASCII letters, digits,
// "-", "/", ":" and "_".
bool is_valid_event_name(std::string_view name);

// The same check, as the error text an emission of a bad name fails with.
Result<void> check_event_name(std::string_view name);

}  // namespace tonvexa
