// The fixed web-view runtime step: the loader's variable is set only when the
// configuration names a folder, joined to the executable's directory.
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "shell/core.hpp"

namespace tonvexa {
namespace {

TEST(FixedRuntime, AnInheritedValueStaysWhenNoFolderIsConfigured) {
    const std::string name(detail::fixed_runtime_variable);
    ::setenv(name.c_str(), "C:\\inherited", 1);
    AppConfiguration config;
    ASSERT_TRUE(detail::apply_fixed_webview_runtime(config));
    EXPECT_STREQ(std::getenv(name.c_str()), "C:\\inherited");

    ::unsetenv(name.c_str());
    ASSERT_TRUE(detail::apply_fixed_webview_runtime(config));
    EXPECT_EQ(std::getenv(name.c_str()), nullptr);
}

TEST(FixedRuntime, AConfiguredFolderIsJoinedToTheExecutablesDirectory) {
    const std::string name(detail::fixed_runtime_variable);
    ::setenv(name.c_str(), "inherited", 1);
    AppConfiguration config;
    config.webview_fixed_runtime = "runtime/webview";
    ASSERT_TRUE(detail::apply_fixed_webview_runtime(config));
    auto exe_dir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    EXPECT_EQ(std::string(std::getenv(name.c_str())), (exe_dir / "runtime/webview").string());
    ::unsetenv(name.c_str());
}

}  // namespace
}  // namespace tonvexa
