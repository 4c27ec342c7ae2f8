// Start-up's failures: each ends the process with exit code 101 and one line
// on standard error, before any window exists.
#include <pthread.h>

#include <cstdlib>
#include <stdexcept>

#include <gtest/gtest.h>

#include "lib_desktop/startup/run.hpp"

namespace tonvexa {
namespace {

TEST(Startup, TheContextThreadHasAnEightMebibyteStack) {
    std::size_t size = 0;
    bool other_thread = false;
    pthread_t caller = pthread_self();
    auto ran = run_on_thread_with_stack(context_thread_stack, [&] {
        other_thread = !pthread_equal(pthread_self(), caller);
        pthread_attr_t attr;
        ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
    });
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_TRUE(other_thread);
    EXPECT_GE(size, std::size_t{8388608});
}

TEST(Startup, AThreadThatCannotStartIsReported) {
    // Smaller than any thread can have.
    auto ran = run_on_thread_with_stack(1, [] {});
    ASSERT_FALSE(ran);
    EXPECT_FALSE(ran.error().empty());
}

using StartupDeathTest = ::testing::Test;

TEST_F(StartupDeathTest, AFailedContextBuilderEndsWithOneLineAndCode101) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run_with([](std::unique_ptr<AssetProvider>) -> Result<AppContext> { return fail("bad version"); }),
                ::testing::ExitedWithCode(101), "^failed to create the generated application context: bad version\n$");
    EXPECT_EXIT(run_with([](std::unique_ptr<AssetProvider>) -> Result<AppContext> {
                    throw std::runtime_error("out of luck");
                }),
                ::testing::ExitedWithCode(101), "^failed to create the generated application context: out of luck\n$");
}

TEST_F(StartupDeathTest, NoWindowSystemEndsWithCode101) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::unsetenv("DISPLAY");
            ::unsetenv("WAYLAND_DISPLAY");
            run();
        },
        ::testing::ExitedWithCode(101), "^error while running tonvexa application: ");
}

}  // namespace
}  // namespace tonvexa
