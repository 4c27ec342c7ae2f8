// The flash job: takes an MVA file to the controller at bus/address, from
// the reset into the boot loader to the engine's last frame.
#pragma once

#include <cstdint>
#include <string>

#include "common/events.hpp"
#include "common/result.hpp"
#include "proto/flash_engine.hpp"
#include "proto/flash_options.hpp"

namespace tonvexa {

inline constexpr std::size_t kResetPayloadLen = 256;
inline constexpr std::uint64_t kBootWaitTimeoutMs = 9000;

// Reads, parses and checks the file (its CRC, and a FlashBoot that is
// certainly due) before touching any device, finds the controller at
// bus/address, resets it into its boot loader unless it is there already and
// waits for the boot loader (never one that was attached before the reset),
// opens it and runs the engine. Runs on a blocking-pool thread; `app`
// may be null (no events). Its own log lines go out as "flash-log" events
// only; the engine's go to standard error as well.
Result<FlashResult> run_flash_job(AppHandlePtr app, std::string path, CancelFlagPtr cancel,
                                  FlashOptions options, std::uint8_t bus, std::uint8_t address);

}  // namespace tonvexa
