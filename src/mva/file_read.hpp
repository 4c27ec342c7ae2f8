// Whole-file reads for the image side (inspection and the flash job), with
// the error text the page is shown: the system's description of the error
// followed by " (os error {})", e.g. "No such file or directory (os error 2)".
#pragma once

#include <string>

#include "common/bytes.hpp"
#include "common/result.hpp"

namespace tonvexa {

// "{strerror text} (os error {errno})".
std::string os_error_text(int error_number);

// Reads the whole file at `path`; a path holding a NUL byte is refused. A
// FIFO without a writer reads as empty instead of blocking.
Result<Bytes> read_whole_file(const std::string& path);

}  // namespace tonvexa
