// UTF-8 text from bytes of unknown encoding.
#pragma once

#include <string>
#include <string_view>

namespace tonvexa {

// `bytes` with every byte that does not start a well-formed UTF-8 sequence
// (overlong forms, surrogates, values past U+10FFFF, cut-off sequences)
// replaced by U+FFFD, one replacement per bad byte.
std::string utf8_lossy(std::string_view bytes);

}  // namespace tonvexa
