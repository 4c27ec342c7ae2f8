// Test doubles for the flashing side: an application handle that records
// every event it is given, and a report pipe that must never be used.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/events.hpp"
#include "common/json.hpp"
#include "proto/report_pipe.hpp"

namespace tonvexa::testing {

struct Event {
    std::string name;
    Json payload;
};

class RecordingApp : public AppHandle {
public:
    // `fail_emissions`: every emit reports a failure (the page is gone).
    explicit RecordingApp(bool fail_emissions = false) : fail_(fail_emissions) {}

    Result<void> emit(std::string_view name, const Json& payload) override {
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(name), payload});
        if (fail_) return fail("emit failed");
        return {};
    }

    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

    std::vector<Json> payloads(std::string_view name) const {
        std::vector<Json> out;
        for (const auto& e : events()) {
            if (e.name == name) out.push_back(e.payload);
        }
        return out;
    }

    // The "msg" of every "flash-log" event, in order.
    std::vector<std::string> log_lines() const {
        std::vector<std::string> out;
        for (const auto& p : payloads("flash-log")) out.push_back(p.at("msg").get<std::string>());
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Event> events_;
    bool fail_;
};

// A pipe for dry runs: any transfer is a test failure.
class UnusedPipe : public ReportPipe {
public:
    Result<void> set_report(std::uint8_t, ByteView) override {
        ADD_FAILURE() << "a report was sent in a dry run";
        return fail("unexpected transfer");
    }
    Result<Bytes> get_report(std::uint8_t, std::size_t) override {
        ADD_FAILURE() << "a report was read in a dry run";
        return fail("unexpected transfer");
    }
};

}  // namespace tonvexa::testing
