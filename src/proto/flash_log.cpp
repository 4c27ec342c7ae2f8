#include "proto/flash_log.hpp"

#include <cstdio>
#include <exception>
#include <utility>

#include "common/text.hpp"

namespace tonvexa {

std::string_view log_level_text(LogLevel level) {
    return level == LogLevel::Warn ? "warn" : "info";
}

Json write_flash_log_json(const FlashLog& log) {
    Json j = Json::object();
    j["level"] = log.level;
    j["msg"] = log.msg;
    return j;
}

Result<void> emit_flash_log(AppHandle& app, const FlashLog& log) {
    return app.emit("flash-log", write_flash_log_json(log));
}

void emit_ignoring_failure(const AppHandlePtr& app, std::string_view name, const Json& payload) {
    if (!app) return;
    try {
        (void)app->emit(name, payload);
    } catch (const std::exception&) {
        // An emission that throws is a failed emission: ignored like the others.
    }
}

void log_flash_message_owned(const AppHandlePtr& app, LogLevel level, std::string msg) {
    const std::string_view level_text = log_level_text(level);
    // One write per line so that lines of concurrent jobs do not interleave.
    const std::string line = format("[{}] {}\n", level_text, msg);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    if (!app) return;
    emit_ignoring_failure(app, "flash-log",
                          write_flash_log_json(FlashLog{std::string(level_text), std::move(msg)}));
}

void log_flash_message(const AppHandlePtr& app, LogLevel level, std::string_view msg) {
    log_flash_message_owned(app, level, std::string(msg));
}

}  // namespace tonvexa
