// The two commands that put a firmware image into the temporary file
// "cloud_firmware.mva": save_temp_mva (bytes from the page) and
// download_mva_url (an image fetched over HTTP(S)). Both answer the file's path.
#pragma once

#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "lib_desktop/download.hpp"

namespace tonvexa {

// The system temporary directory (TMPDIR, else /tmp) joined with
// "cloud_firmware.mva".
std::filesystem::path temp_mva_path();

// A path as UTF-8 text; bytes that are not valid UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

// Replaces the whole content of `path` with `data`, or leaves the file as it
// was: the bytes go to a new file in the same directory, which then takes the
// place of the old one. The error is the system's text plus " (os error N)".
Result<void> replace_file(const std::filesystem::path& path, ByteView data);

// Writes `data` (any size, any content) to the temporary file; answers its path.
Result<std::string> save_temp_mva(ByteView data);

// Downloads `url` into the temporary file; answers its path. Every failure
// leaves the file as it was. A stop request ends the download early.
Result<std::string> download_mva_url(std::string_view url, const DownloadLimits& limits = {},
                                     std::stop_token stop = {});

}  // namespace tonvexa
