// The one result type of the code base: a value, or a human-readable error
// text that the page is shown as it stands.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace tonvexa {

template <class T>
using Result = std::expected<T, std::string>;

// Shorthand for returning an error text: `return fail("Device not opened");`
inline std::unexpected<std::string> fail(std::string text) {
    return std::unexpected<std::string>(std::move(text));
}

}  // namespace tonvexa
