// The shell's own handling of files dragged onto a window: a drag that
// carries files (a URI list) is taken from the web view, and the page is
// told through events instead of the web's own drag and drop:
//   "tonvexa://drag-enter" {"paths": [...], "position": {"x", "y"}}
//   "tonvexa://drag-over"  {"position": {"x", "y"}}
//   "tonvexa://drag-drop"  {"paths": [...], "position": {"x", "y"}}
//   "tonvexa://drag-leave" null
// Positions are physical pixels from the top left of the web view; paths are
// the local files' real paths (URIs that name no local file are left out).
// Other drags (text, links from within the page) stay the web view's.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "common/json.hpp"

namespace tonvexa {

inline constexpr std::string_view kDragEnterEvent = "tonvexa://drag-enter";
inline constexpr std::string_view kDragOverEvent = "tonvexa://drag-over";
inline constexpr std::string_view kDragDropEvent = "tonvexa://drag-drop";
inline constexpr std::string_view kDragLeaveEvent = "tonvexa://drag-leave";

using DropEmit = std::function<void(std::string_view event, const Json& payload)>;

// Takes the file drags of `view` for as long as it lives.
void handle_file_drops(WebKitWebView* view, DropEmit emit);

}  // namespace tonvexa
