#include "shell/runtime.hpp"

#include <chrono>
#include <cstdio>

#include "common/text.hpp"

namespace tonvexa {

std::string abnormal_end_text(std::exception_ptr error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return format("job ended abnormally: {}", e.what());
    } catch (...) {
    }
    return "job ended abnormally: unknown exception";
}

void Task::promise_type::unhandled_exception() noexcept {
    std::fprintf(stderr, "tonvexa: a task ended by an exception: %s\n",
                 abnormal_end_text(std::current_exception()).c_str());
}

namespace {

void run_guarded(std::function<void()>& fn) {
    try {
        fn();
    } catch (...) {
        std::fprintf(stderr, "tonvexa: a task ended by an exception: %s\n",
                     abnormal_end_text(std::current_exception()).c_str());
    }
}

}  // namespace

// A queue of functions served by threads. A fixed pool starts all its
// threads at once; an elastic one starts a thread whenever work arrives and
// none is idle (up to its maximum) and lets idle threads end after a while.
// After stop(), work runs at once on the thread that hands it over, so a
// continuation is never lost.
struct Runtime::Pool {
    Pool(std::size_t threads, bool elastic) : max_threads(threads), elastic(elastic) {
        if (!elastic) {
            std::lock_guard guard(lock);
            for (std::size_t i = 0; i < max_threads; ++i) start_thread();
        }
    }

    ~Pool() { stop(); }

    void submit(std::function<void()> fn) {
        std::vector<std::thread> ended;
        {
            std::unique_lock guard(lock);
            if (!stopping) {
                ended = take_ended();
                queue.push_back(std::move(fn));
                if (elastic && idle < queue.size() && alive < max_threads) start_thread();
                wake.notify_one();
                fn = nullptr;
            }
        }
        for (auto& t : ended) t.join();
        if (fn) run_guarded(fn);
    }

    // Threads that ended for idleness, to be joined (they hold no lock and
    // are about to return). Called with `lock` held.
    std::vector<std::thread> take_ended() {
        std::vector<std::thread> out;
        for (auto id : ended_ids) {
            for (auto it = threads.begin(); it != threads.end(); ++it) {
                if (it->get_id() == id) {
                    out.push_back(std::move(*it));
                    threads.erase(it);
                    break;
                }
            }
        }
        ended_ids.clear();
        return out;
    }

    void stop() {
        std::vector<std::thread> joining;
        {
            std::lock_guard guard(lock);
            stopping = true;
            wake.notify_all();
        }
        // Threads may start more threads while draining; join until none is left.
        for (;;) {
            {
                std::lock_guard guard(lock);
                joining.swap(threads);
            }
            if (joining.empty()) break;
            for (auto& t : joining) {
                if (t.joinable()) t.join();
            }
            joining.clear();
        }
    }

    std::size_t alive_threads() const {
        std::lock_guard guard(lock);
        return alive;
    }

    // Called with `lock` held.
    void start_thread() {
        ++alive;
        threads.emplace_back([this] { serve(); });
    }

    void serve() {
        std::unique_lock guard(lock);
        for (;;) {
            if (!queue.empty()) {
                auto fn = std::move(queue.front());
                queue.pop_front();
                guard.unlock();
                run_guarded(fn);
                fn = nullptr;
                guard.lock();
                continue;
            }
            if (stopping) break;
            ++idle;
            bool woke = true;
            if (elastic) {
                woke = wake.wait_for(guard, std::chrono::seconds(10), [this] { return stopping || !queue.empty(); });
            } else {
                wake.wait(guard, [this] { return stopping || !queue.empty(); });
            }
            --idle;
            if (!woke) {  // idle for long enough: this thread ends
                ended_ids.push_back(std::this_thread::get_id());
                break;
            }
        }
        --alive;
    }

    const std::size_t max_threads;
    const bool elastic;
    mutable std::mutex lock;
    std::condition_variable wake;
    std::deque<std::function<void()>> queue;
    std::vector<std::thread> threads;
    std::vector<std::thread::id> ended_ids;
    std::size_t alive = 0;
    std::size_t idle = 0;
    bool stopping = false;
};

Runtime::Runtime(RuntimeOptions options)
    : workers_(std::make_unique<Pool>(options.worker_threads == 0 ? 1 : options.worker_threads, false)),
      blocking_(std::make_unique<Pool>(options.max_blocking_threads == 0 ? 1 : options.max_blocking_threads, true)),
      serial_(std::make_unique<Pool>(1, false)) {}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
    // Long waits end early once the stop is asked for. Serial jobs may hand
    // work to the others, and blocking jobs hand their continuations to the
    // workers, so the serial thread ends first, then the pool drains, then
    // the workers finish what they were given.
    request_stop();
    serial_->stop();
    blocking_->stop();
    workers_->stop();
}

void Runtime::request_stop() {
    std::vector<std::function<void()>> callbacks;
    {
        std::lock_guard guard(stop_lock_);
        if (!stop_.request_stop()) return;
        callbacks.swap(on_stop_);
    }
    for (auto& fn : callbacks) run_guarded(fn);
}

void Runtime::on_stop(std::function<void()> fn) {
    {
        std::lock_guard guard(stop_lock_);
        if (!stop_.stop_requested()) {
            on_stop_.push_back(std::move(fn));
            return;
        }
    }
    run_guarded(fn);
}

void Runtime::spawn_serial(std::function<void()> job) { serial_->submit(std::move(job)); }

void Runtime::spawn(std::function<void()> task) { workers_->submit(std::move(task)); }

void Runtime::spawn(Task task) {
    std::coroutine_handle<> h = task.release();
    if (!h) return;
    workers_->submit([h] { h.resume(); });
}

void Runtime::spawn_blocking(std::function<void()> job) { blocking_->submit(std::move(job)); }

std::size_t Runtime::blocking_threads() const { return blocking_->alive_threads(); }

}  // namespace tonvexa
