// The context of one flash and the log facility that every step of it writes
// through: one line on standard error, then the "flash-log" event.
#pragma once

#include <string>
#include <string_view>

#include "common/events.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace tonvexa {

// What every step of one flash is given. The flash job builds it once.
struct FlashContext {
    // true asks the flash to stop; loaded before every command frame and
    // before every report of a chunk.
    CancelFlagPtr cancel;
    // Where events go; null: log lines reach standard error only and no
    // event of the flash is sent.
    AppHandlePtr app;
    // Nothing is sent to the boot loader and no reply is read; log lines,
    // waits, events and decisions run as in a real flash.
    bool dry_run = false;

    bool cancelled() const { return cancel && cancel->is_set(); }
};

enum class LogLevel { Info, Warn };

// "info" or "warn".
std::string_view log_level_text(LogLevel level);

// The payload of the event "flash-log".
struct FlashLog {
    std::string level;
    std::string msg;
};

Json write_flash_log_json(const FlashLog& log);

// Sends the event "flash-log"; every caller ignores the outcome.
Result<void> emit_flash_log(AppHandle& app, const FlashLog& log);

// Writes "[level] msg" to standard error, then sends "flash-log" when `app`
// is present. A failed emission is ignored; this cannot fail.
void log_flash_message(const AppHandlePtr& app, LogLevel level, std::string_view msg);
void log_flash_message_owned(const AppHandlePtr& app, LogLevel level, std::string msg);

// Sends an event and ignores its outcome (the page may be gone).
void emit_ignoring_failure(const AppHandlePtr& app, std::string_view name, const Json& payload);

}  // namespace tonvexa
