// The asynchronous runtime: blocking jobs run off the workers, their results
// (or the runtime's text for a job that threw) come back to the task.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "shell/runtime.hpp"
#include "shell/state.hpp"

namespace tonvexa {
namespace {

// Waits (bounded) for a value set by another thread.
template <class T>
struct Slot {
    std::mutex m;
    std::condition_variable cv;
    std::optional<T> value;
    void set(T v) {
        std::lock_guard g(m);
        value = std::move(v);
        cv.notify_all();
    }
    std::optional<T> wait() {
        std::unique_lock g(m);
        cv.wait_for(g, std::chrono::seconds(5), [&] { return value.has_value(); });
        return value;
    }
};

TEST(Runtime, BlockingJobResultReachesTheContinuation) {
    Runtime rt;
    Slot<Result<int>> out;
    rt.run_blocking([] { return 42; }, std::function<void(Result<int>)>([&](Result<int> r) { out.set(r); }));
    EXPECT_EQ(out.wait(), Result<int>(42));

    Slot<Result<int>> thrown;
    rt.run_blocking([]() -> int { throw std::runtime_error("device gone"); },
                    std::function<void(Result<int>)>([&](Result<int> r) { thrown.set(r); }));
    EXPECT_EQ(thrown.wait(), Result<int>(fail("job ended abnormally: device gone")));

    Slot<Result<int>> odd;
    rt.run_blocking([]() -> int { throw 7; }, std::function<void(Result<int>)>([&](Result<int> r) { odd.set(r); }));
    EXPECT_EQ(odd.wait(), Result<int>(fail("job ended abnormally: unknown exception")));
}

Task wait_for_job(Runtime& rt, Slot<std::pair<Result<std::string>, std::thread::id>>& out, bool throws) {
    Result<std::string> r = co_await rt.blocking([throws]() -> std::string {
        if (throws) throw std::runtime_error("boom");
        return "done";
    });
    out.set({r, std::this_thread::get_id()});
}

TEST(Runtime, CoroutineTaskResumesWhenTheJobEnds) {
    Runtime rt;
    Slot<std::pair<Result<std::string>, std::thread::id>> ok, bad;
    rt.spawn(wait_for_job(rt, ok, false));
    rt.spawn(wait_for_job(rt, bad, true));
    auto a = ok.wait();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->first, Result<std::string>("done"));
    EXPECT_NE(a->second, std::this_thread::get_id());
    auto b = bad.wait();
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->first, Result<std::string>(fail("job ended abnormally: boom")));
}

TEST(Runtime, LongJobsDoNotHoldTheWorkers) {
    // More waiting jobs than worker threads: each holds a blocking thread
    // only, so the workers stay free for other tasks meanwhile.
    RuntimeOptions options;
    options.worker_threads = 1;
    Runtime rt(options);
    std::atomic<bool> release{false};
    std::atomic<int> finished{0};
    for (int i = 0; i < 4; ++i) {
        rt.run_blocking(
            [&] {
                while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                return 0;
            },
            std::function<void(Result<int>)>([&](Result<int>) { ++finished; }));
    }
    Slot<bool> worker_ran;
    rt.spawn([&] { worker_ran.set(true); });
    EXPECT_EQ(worker_ran.wait(), std::optional<bool>(true));
    EXPECT_GE(rt.blocking_threads(), 4u);
    release = true;
    for (int i = 0; i < 500 && finished.load() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(finished.load(), 4);
}

TEST(Runtime, ExceptionInATaskDoesNotEndTheProcess) {
    Runtime rt;
    rt.spawn([] { throw std::runtime_error("task failed"); });
    Slot<bool> after;
    rt.spawn([&] { after.set(true); });
    EXPECT_EQ(after.wait(), std::optional<bool>(true));
}

TEST(Runtime, StoppingFinishesPendingContinuations) {
    std::atomic<int> done{0};
    {
        Runtime rt;
        for (int i = 0; i < 8; ++i) {
            rt.run_blocking(
                [] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    return 1;
                },
                std::function<void(Result<int>)>([&](Result<int> r) { done += *r; }));
        }
    }
    EXPECT_EQ(done.load(), 8);
}

TEST(StateRegistry, OneInstancePerType) {
    StateRegistry reg;
    EXPECT_EQ(reg.get<int>(), nullptr);
    auto first = std::make_shared<int>(1);
    EXPECT_TRUE(reg.manage(first));
    EXPECT_FALSE(reg.manage(std::make_shared<int>(2)));
    EXPECT_EQ(reg.get<int>(), first);
    EXPECT_TRUE(reg.manage(std::make_shared<long>(3)));
    EXPECT_EQ(*reg.get<long>(), 3);
}

}  // namespace
}  // namespace tonvexa
