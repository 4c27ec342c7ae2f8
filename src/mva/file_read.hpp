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

// Reads the whole regular file at `path`, of any size; a path holding a NUL
// byte is refused, and so is anything but a regular file (a directory keeps
// the system's own text, a device, FIFO or socket gets
// "{path}: not a regular file"), before a byte is read: a device such as
// /dev/zero never ends, and a FIFO would read as a short file.
Result<Bytes> read_whole_file(const std::string& path);

}  // namespace tonvexa
