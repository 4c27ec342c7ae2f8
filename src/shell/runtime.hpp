// The asynchronous runtime: a few worker threads that run tasks, a pool of
// blocking threads for long device work (a flash, a monitor reading), and one
// serial thread on which work runs one piece after another in the order it
// was given (the page's synchronous commands, off the event loop's thread).
// A task hands a job to the pool and resumes when the job ends, without a
// thread waiting for it meanwhile:
//
//   runtime.spawn([](Runtime& rt) -> Task {
//       Result<int> r = co_await rt.blocking([] { return long_job(); });
//       ...
//   });
//
// or, without coroutines, runtime.run_blocking(job, continuation).
// A job that ends by throwing gives an error text of the runtime
// ("job ended abnormally: {what}") instead of its result.
#pragma once

#include <condition_variable>
#include <coroutine>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.hpp"

namespace tonvexa {

struct RuntimeOptions {
    std::size_t worker_threads = 2;
    std::size_t max_blocking_threads = 64;
};

// The runtime's text for a job that ended by throwing `error`.
std::string abnormal_end_text(std::exception_ptr error);

// A fire-and-forget coroutine run by the runtime. It starts when it is
// handed to Runtime::spawn and owns its frame until it ends.
class Task {
public:
    struct promise_type {
        Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() noexcept;
    };

    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Task& operator=(Task&&) = delete;
    ~Task() {
        if (handle_) handle_.destroy();
    }

    // Gives up ownership of the coroutine frame (the runtime resumes it).
    std::coroutine_handle<> release() { return std::exchange(handle_, {}); }

private:
    explicit Task(std::coroutine_handle<promise_type> h) : handle_(h) {}
    std::coroutine_handle<promise_type> handle_;
};

class Runtime {
public:
    explicit Runtime(RuntimeOptions options = {});
    // stop(), then lets go of the threads.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Runs `task` on a worker thread. An exception that escapes it is
    // written to standard error; the process goes on.
    void spawn(std::function<void()> task);

    // Starts a coroutine task on a worker thread.
    void spawn(Task task);

    // Runs `job` on a blocking-pool thread (a new one when none is idle).
    void spawn_blocking(std::function<void()> job);

    // Runs `job` on the blocking pool, then `then` with its result (or the
    // runtime's text when it threw) on a worker thread.
    // (A job returning void gives Result<std::monostate>.)
    template <class F, class R = std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, std::monostate,
                                                    std::invoke_result_t<F&>>>
    void run_blocking(F job, std::function<void(Result<R>)> then);

    // co_await runtime.blocking(job) inside a Task: Result<R> (R = the
    // job's return type; void becomes std::monostate). The task is resumed
    // on a worker thread when the job has ended.
    template <class F>
    auto blocking(F job);

    // Runs `job` on the serial thread: serial jobs run one at a time, in the
    // order they were given.
    void spawn_serial(std::function<void()> job);

    // The application is ending: long waits watch this token and end early.
    std::stop_token stop_token() const { return stop_.get_token(); }
    // Requests the stop once: the token turns, and every function given to
    // on_stop runs on the calling thread. Any thread; later calls do nothing.
    void request_stop();
    // Asks the running work to stop (request_stop), stops taking work (work
    // handed over afterwards runs at once on the caller's thread), then waits
    // for the running tasks and jobs. The runtime stays usable by them while
    // it waits; a second call returns at once. Not from one of its threads.
    void stop();
    // Runs `fn` when the stop is requested (at once when it was already).
    void on_stop(std::function<void()> fn);

    // Threads of the blocking pool now alive (for tests and diagnostics).
    std::size_t blocking_threads() const;

private:
    struct Pool;
    std::stop_source stop_;
    std::mutex stop_lock_;
    std::vector<std::function<void()>> on_stop_;
    std::unique_ptr<Pool> workers_;
    std::unique_ptr<Pool> blocking_;
    std::unique_ptr<Pool> serial_;
};

namespace detail {
template <class R>
using JobValue = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

template <class F, class R = std::invoke_result_t<F&>>
Result<JobValue<R>> run_job(F& job) {
    try {
        if constexpr (std::is_void_v<R>) {
            job();
            return std::monostate{};
        } else {
            return job();
        }
    } catch (...) {
        return fail(abnormal_end_text(std::current_exception()));
    }
}
}  // namespace detail

template <class F, class R>
void Runtime::run_blocking(F job, std::function<void(Result<R>)> then) {
    spawn_blocking([this, job = std::move(job), then = std::move(then)]() mutable {
        auto result = std::make_shared<Result<R>>(detail::run_job(job));
        spawn([then = std::move(then), result]() mutable { then(std::move(*result)); });
    });
}

template <class F>
auto Runtime::blocking(F job) {
    using R = detail::JobValue<std::invoke_result_t<F&>>;
    struct Awaiter {
        Runtime* runtime;
        F job;
        std::optional<Result<R>> result;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h) {
            runtime->spawn_blocking([this, h] {
                result.emplace(detail::run_job(job));
                runtime->spawn([h] { h.resume(); });
            });
        }
        Result<R> await_resume() { return std::move(*result); }
    };
    return Awaiter{this, std::move(job), std::nullopt};
}

}  // namespace tonvexa
