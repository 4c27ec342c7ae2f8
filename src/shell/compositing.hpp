// Whether the web engine draws the page with accelerated compositing.
//
// On a machine whose OpenGL is software only (no GPU render node, or one
// whose driver renders nothing, or Mesa told to render in software),
// accelerated compositing runs on the CPU through a software GL: it starts
// EGL while the web context is made, slows the first frame and keeps about
// 100 MiB more in the web process. There the engine is better off drawing
// without it. Where a GPU is there, the engine's own choice stays.
//
// The decision reads the environment and a few directory entries; it starts
// no GL. It must be made before GTK and the web engine start: the engine
// reads its variable once, and its web process inherits it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tonvexa {

// The web engine's own switch ("1": draw without accelerated compositing).
inline constexpr std::string_view compositing_variable = "WEBKIT_DISABLE_COMPOSITING_MODE";
// Mesa's switch to its software renderer.
inline constexpr std::string_view mesa_software_variable = "LIBGL_ALWAYS_SOFTWARE";

// One DRM render node (/dev/dri/renderD*).
struct RenderNode {
    std::string name{};    // "renderD128"
    std::string driver{};  // kernel driver bound to its device ("amdgpu", "i915", "vgem"); empty when unknown
    bool openable = false;  // this user may open it for reading and writing
};

struct CompositingInputs {
    std::optional<std::string> user_value{};     // compositing_variable as inherited
    std::optional<std::string> mesa_software{};  // mesa_software_variable as inherited
    std::vector<RenderNode> render_nodes{};
};

enum class CompositingChoice {
    user_value,   // the user set the engine's variable: it stays as it is
    engine_default,  // a GPU is there: the engine decides
    off,          // software GL only: draw without accelerated compositing
};

// The pure decision over what was found.
CompositingChoice choose_compositing(const CompositingInputs& in);

// The render nodes below `root` (dev/dri/renderD*, their drivers from
// sys/class/drm/<node>/device/driver), in name order.
std::vector<RenderNode> find_render_nodes(const std::filesystem::path& root = "/");

// Reads the inputs from this process's environment and the system, decides,
// and sets the engine's variable to "1" when the choice is `off`. Returns
// the choice.
CompositingChoice apply_compositing_choice();

}  // namespace tonvexa
