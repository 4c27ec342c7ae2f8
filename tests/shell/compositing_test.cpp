// The compositing decision at start-up: off where OpenGL is software only,
// the engine's choice where a GPU renders, and the user's own value always.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "shell/compositing.hpp"

namespace tonvexa {
namespace {

using Choice = CompositingChoice;

struct Case {
    const char* what;
    CompositingInputs in;
    Choice want;
};

RenderNode gpu(const char* driver) { return {.name = "renderD128", .driver = driver, .openable = true}; }

TEST(Compositing, DecisionOverWhatWasFound) {
    const Case cases[] = {
        {"no render node at all (a virtual display, a container)", {}, Choice::off},
        {"a GPU's render node", {.render_nodes = {gpu("amdgpu")}}, Choice::engine_default},
        {"a proprietary driver's render node", {.render_nodes = {gpu("nvidia")}}, Choice::engine_default},
        {"the render node of buffer sharing for a software renderer", {.render_nodes = {gpu("vgem")}}, Choice::off},
        {"the virtual display's node", {.render_nodes = {gpu("vkms")}}, Choice::off},
        {"a software node beside a GPU", {.render_nodes = {gpu("vgem"), gpu("i915")}}, Choice::engine_default},
        {"a GPU this user may not open", {.render_nodes = {{.name = "renderD128", .driver = "i915"}}}, Choice::off},
        {"a node whose driver cannot be read still counts as a GPU",
         {.render_nodes = {gpu("")}}, Choice::engine_default},
        {"Mesa told to render in software, GPU or not",
         {.mesa_software = "1", .render_nodes = {gpu("amdgpu")}}, Choice::off},
        {"Mesa's switch spelt true", {.mesa_software = "True", .render_nodes = {gpu("amdgpu")}}, Choice::off},
        {"Mesa's switch off", {.mesa_software = "0", .render_nodes = {gpu("amdgpu")}}, Choice::engine_default},
        {"Mesa's switch off, in words", {.mesa_software = "FALSE", .render_nodes = {gpu("amdgpu")}},
         Choice::engine_default},
        {"the user's value, even where the GPU is missing", {.user_value = "0"}, Choice::user_value},
        {"the user's value, even an empty one", {.user_value = ""}, Choice::user_value},
        {"the user's value over Mesa's switch", {.user_value = "0", .mesa_software = "1"}, Choice::user_value},
        {"the user's value where a GPU is there", {.user_value = "1", .render_nodes = {gpu("i915")}},
         Choice::user_value},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(choose_compositing(c.in), c.want) << c.what;
    }
}

class RenderNodes : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = std::filesystem::temp_directory_path() /
                ("compositing-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_ / "dev/dri");
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    // A node as the kernel shows it: the device file, and in sysfs the
    // class entry whose device links to the driver bound to it.
    void node(const std::string& name, const std::string& driver) {
        std::ofstream(root_ / "dev/dri" / name).put('\0');
        auto device = root_ / "sys/devices/pci0000:00" / name;
        std::filesystem::create_directories(device);
        std::filesystem::create_directories(root_ / "sys/bus/pci/drivers" / driver);
        std::filesystem::create_directory_symlink(root_ / "sys/bus/pci/drivers" / driver, device / "driver");
        auto cls = root_ / "sys/class/drm" / name;
        std::filesystem::create_directories(cls);
        std::filesystem::create_directory_symlink(device, cls / "device");
    }

    std::filesystem::path root_;
};

TEST_F(RenderNodes, EachNodeWithItsDriverAndNothingElse) {
    node("renderD129", "vgem");
    node("renderD128", "amdgpu");
    std::ofstream(root_ / "dev/dri/card0").put('\0');  // a display node, not a render node
    auto nodes = find_render_nodes(root_);
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[0].name, "renderD128");
    EXPECT_EQ(nodes[0].driver, "amdgpu");
    EXPECT_TRUE(nodes[0].openable);
    EXPECT_EQ(nodes[1].name, "renderD129");
    EXPECT_EQ(nodes[1].driver, "vgem");
    EXPECT_EQ(choose_compositing({.render_nodes = nodes}), Choice::engine_default);
}

TEST_F(RenderNodes, ANodeWithoutSysfsEntryHasNoDriverAndNoDirectoryMeansNone) {
    std::ofstream(root_ / "dev/dri/renderD128").put('\0');
    auto nodes = find_render_nodes(root_);
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].driver, "");

    std::filesystem::remove_all(root_ / "dev");
    EXPECT_TRUE(find_render_nodes(root_).empty());
}

TEST(Compositing, TheUsersValueIsLeftAsItIs) {
    const std::string name(compositing_variable);
    const char* before = std::getenv(name.c_str());
    std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;

    ::setenv(name.c_str(), "0", 1);
    EXPECT_EQ(apply_compositing_choice(), Choice::user_value);
    EXPECT_STREQ(std::getenv(name.c_str()), "0");

    // Without the user's value the variable is "1" exactly when the choice is off.
    ::unsetenv(name.c_str());
    Choice choice = apply_compositing_choice();
    EXPECT_NE(choice, Choice::user_value);
    const char* now = std::getenv(name.c_str());
    if (choice == Choice::off) {
        EXPECT_STREQ(now, "1");
    } else {
        EXPECT_EQ(now, nullptr);
    }

    if (saved) {
        ::setenv(name.c_str(), saved->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
}

}  // namespace
}  // namespace tonvexa
