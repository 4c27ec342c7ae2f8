#include "shell/compositing.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <system_error>

namespace tonvexa {

namespace {

// Kernel drivers that give a render node without a GPU behind it: buffer
// sharing for software renderers (vgem) and the virtual display (vkms).
constexpr std::array<std::string_view, 2> software_drivers = {"vgem", "vkms"};

// Mesa reads its switch as a boolean: absent, or one of these, is false;
// any other value is true.
bool mesa_flag_set(const std::optional<std::string>& value) {
    if (!value) return false;
    std::string v = *value;
    std::ranges::transform(v, v.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    constexpr std::array<std::string_view, 5> falsy = {"0", "n", "no", "f", "false"};
    return std::ranges::find(falsy, v) == falsy.end();
}

bool renders_on_gpu(const RenderNode& node) {
    return node.openable && std::ranges::find(software_drivers, node.driver) == software_drivers.end();
}

std::optional<std::string> env(std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

}  // namespace

CompositingChoice choose_compositing(const CompositingInputs& in) {
    if (in.user_value) return CompositingChoice::user_value;
    if (mesa_flag_set(in.mesa_software)) return CompositingChoice::off;
    if (std::ranges::any_of(in.render_nodes, renders_on_gpu)) return CompositingChoice::engine_default;
    return CompositingChoice::off;
}

std::vector<RenderNode> find_render_nodes(const std::filesystem::path& root) {
    std::vector<RenderNode> nodes;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(root / "dev/dri", ec)) {
        std::string name = entry.path().filename().string();
        if (!name.starts_with("renderD")) continue;
        RenderNode node{.name = name};
        std::error_code link_ec;
        auto driver = std::filesystem::read_symlink(root / "sys/class/drm" / name / "device/driver", link_ec);
        if (!link_ec) node.driver = driver.filename().string();
        node.openable = ::access(entry.path().c_str(), R_OK | W_OK) == 0;
        nodes.push_back(std::move(node));
    }
    std::ranges::sort(nodes, {}, &RenderNode::name);
    return nodes;
}

CompositingChoice apply_compositing_choice() {
    CompositingInputs in{.user_value = env(compositing_variable),
                         .mesa_software = env(mesa_software_variable),
                         .render_nodes = find_render_nodes()};
    CompositingChoice choice = choose_compositing(in);
    // Not overwriting: a value that is there is the user's.
    if (choice == CompositingChoice::off) ::setenv(std::string(compositing_variable).c_str(), "1", 0);
    return choice;
}

}  // namespace tonvexa
