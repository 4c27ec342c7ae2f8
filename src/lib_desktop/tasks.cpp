#include "lib_desktop/tasks.hpp"

#include <atomic>
#include <exception>
#include <memory>
#include <utility>

#include "common/text.hpp"
#include "proto/flash_job.hpp"
#include "shell/app.hpp"
#include "lib_desktop/arguments.hpp"
#include "shell/args.hpp"
#include "usb/monitor.hpp"

namespace tonvexa {

namespace {

// Set while a flash job runs (from the clearing of the cancel flag to the
// job's end).
std::atomic<bool> flash_running{false};

// A record written as JSON, or the writer's text when that fails.
template <class F>
Result<Json> write_json(F&& writer) {
    try {
        return writer();
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

}  // namespace

std::string flash_already_running_text() {
    return "another flash is already running: wait for it to end, or stop it with cancel_flash";
}

void start_flash_task(Call call) {
    start_flash_task(std::move(call), [](FlashJob job) {
        return run_flash_job(std::move(job.app), std::move(job.path), std::move(job.cancel), job.options, job.bus,
                             job.address);
    });
}

void start_monitor_task(Call call) {
    start_monitor_task(std::move(call), [](MonitorJob job) { return read_monitor_levels(job.bus, job.address); });
}

void start_flash_task(Call call, FlashJobRunner runner) {
    App* app = call.app;
    if (app == nullptr) {
        call.reject("flash_mva: no application runtime");
        return;
    }
    app->runtime().spawn([call = std::move(call), runner = std::move(runner)]() mutable {
        AppHandlePtr handle = call.app_handle();
        auto args = decode_arguments<CancelFlagPtr, std::uint8_t, std::uint8_t, std::string, FlashOptions>(
            call, flash_argument_keys);
        if (!args) return (void)call.reject(args.error());
        auto& [cancel, bus, address, path, options] = *args;

        bool idle = false;
        if (!flash_running.compare_exchange_strong(idle, true))
            return (void)call.reject(flash_already_running_text());

        FlashJob job{std::move(handle), std::move(path), cancel, options, bus, address};
        // The flag is cleared before the job exists, never after it started.
        job.cancel->clear();
        try {
            call.app->runtime().run_blocking(
                [job = std::move(job), runner = std::move(runner)]() mutable { return runner(std::move(job)); },
                std::function<void(Result<Result<FlashResult>>)>([call](Result<Result<FlashResult>> outcome) {
                    flash_running.store(false);
                    if (!outcome) return (void)call.reject(format("luồng nạp lỗi: {}", outcome.error()));
                    if (!*outcome) return (void)call.reject(outcome->error());
                    call.respond(write_json([&] { return write_flash_result_json(**outcome); }));
                }));
        } catch (const std::exception& e) {
            flash_running.store(false);
            call.reject(format("luồng nạp lỗi: {}", e.what()));
        }
    });
}

void start_monitor_task(Call call, MonitorJobRunner runner) {
    App* app = call.app;
    if (app == nullptr) {
        call.reject("get_monitor_data: no application runtime");
        return;
    }
    app->runtime().spawn([call = std::move(call), runner = std::move(runner)]() mutable {
        auto args = decode_arguments<std::uint8_t, std::uint8_t>(call, monitor_argument_keys);
        if (!args) return (void)call.reject(args.error());
        const MonitorJob job{std::get<0>(*args), std::get<1>(*args)};
        try {
            call.app->runtime().run_blocking(
                [job, runner = std::move(runner)] { return runner(job); },
                std::function<void(Result<Result<MonitorData>>)>([call](Result<Result<MonitorData>> outcome) {
                    if (!outcome) return (void)call.reject(format("Task panicked: {}", outcome.error()));
                    if (!*outcome) return (void)call.reject(outcome->error());
                    call.respond(write_json([&] { return Json(**outcome); }));
                }));
        } catch (const std::exception& e) {
            call.reject(format("Task panicked: {}", e.what()));
        }
    });
}

}  // namespace tonvexa
