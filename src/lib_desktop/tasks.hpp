// The two asynchronous commands, flash_mva and get_monitor_data: a task on
// the shell's runtime decodes the call's arguments, hands the device work to
// the blocking pool as a job and answers the call when the job ends. The
// event loop's thread only starts the task.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/events.hpp"
#include "common/result.hpp"
#include "proto/flash_engine.hpp"
#include "proto/flash_options.hpp"
#include "shell/call.hpp"
#include "usb/monitor.hpp"

namespace tonvexa {

// What the flash_mva task moves to its job; the job owns it until it ends.
struct FlashJob {
    AppHandlePtr app;
    std::string path;
    CancelFlagPtr cancel;
    FlashOptions options;
    std::uint8_t bus = 0;
    std::uint8_t address = 0;
};

// What the get_monitor_data task hands to its job.
struct MonitorJob {
    std::uint8_t bus = 0;
    std::uint8_t address = 0;
};

// The keys the tasks decode, in order: flash_mva's ("state" is the cancel
// flag the shell supplies; the application handle before it cannot fail)
// and get_monitor_data's.
inline constexpr std::array<std::string_view, 5> flash_argument_keys{"state", "bus", "address", "path", "options"};
inline constexpr std::array<std::string_view, 2> monitor_argument_keys{"bus", "address"};

// Starts the task of a flash_mva call (it answers the call). One flash runs
// at a time: a call made while a flash job runs is refused with
// flash_already_running_text(), since both jobs would share the one cancel
// flag and drive controllers at the same time.
void start_flash_task(Call call);

// Starts the task of a get_monitor_data call (it answers the call). Monitor
// readings may overlap each other and a flash.
void start_monitor_task(Call call);

std::string flash_already_running_text();

// The jobs themselves: run_flash_job and read_monitor_levels by default; a
// test may put its own in their place to see how the tasks treat a job that
// fails or ends by throwing.
using FlashJobRunner = std::function<Result<FlashResult>(FlashJob)>;
using MonitorJobRunner = std::function<Result<MonitorData>(MonitorJob)>;
void start_flash_task(Call call, FlashJobRunner runner);
void start_monitor_task(Call call, MonitorJobRunner runner);

}  // namespace tonvexa
