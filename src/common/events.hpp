// What the flashing side needs of the desktop shell: an application handle
// through which named events with JSON payloads reach the page. The shell
// implements it; tests capture the events with their own implementation.
#pragma once

#include <atomic>
#include <memory>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"

namespace tonvexa {

class AppHandle {
public:
    virtual ~AppHandle() = default;
    // Sends the event `name` with `payload` to every listener of the page.
    // The shell checks the name first; every caller ignores a failure.
    virtual Result<void> emit(std::string_view name, const Json& payload) = 0;
};

using AppHandlePtr = std::shared_ptr<AppHandle>;

// The cancel flag shared by cancel_flash (sets it), flash_mva (clears it
// before each job) and the flashing engine (reads it before every report).
// Plain atomic stores and loads.
struct CancelFlag {
    std::atomic<bool> value{false};

    void set() { value.store(true); }
    void clear() { value.store(false); }
    bool is_set() const { return value.load(); }
};

using CancelFlagPtr = std::shared_ptr<CancelFlag>;

}  // namespace tonvexa
