// Scenario files of tonvexa-emulate: the emulated devices, their behaviour
// over time and what is written out at exit, read from JSON (the format is
// described in tests/emulator/README.md). Also the JSON records of what the
// devices saw, for the flash dump and the record file.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "emulator/testbed.hpp"

namespace tonvexa::emu {

// A change of a controller's monitor answer: each member present replaces
// that part of the current answer.
struct MonitorChange {
    Millis after{0};  // timed steps: the wait since the previous step (or the start)
    std::optional<std::array<std::uint32_t, 7>> levels;
    std::optional<std::int32_t> gate;
    std::optional<std::size_t> reply_length;
    std::optional<std::array<std::uint8_t, 3>> header;

    void apply(MonitorConfig& monitor) const;
};

struct DeviceSpec {
    enum class Kind { Controller, BootLoader, Unrelated };
    std::string id;  // "dev0", "dev1", ... unless named
    Kind kind = Kind::Controller;
    Location where;
    bool present = true;  // plugged when the runner starts
    ControllerConfig controller;  // Controller, Unrelated
    BootLoaderConfig boot;        // BootLoader
    std::vector<MonitorChange> level_steps;
    bool repeat_steps = false;
    std::vector<MonitorChange> on_signal;  // one per SIGUSR1, round and round
};

// A timed change on the bus, counted from the start.
struct BusStep {
    enum class Action { Plug, Unplug };
    Millis at{0};
    Action action = Action::Unplug;
    std::string device;  // a DeviceSpec id
};

struct Scenario {
    std::vector<DeviceSpec> devices;
    std::vector<BusStep> steps;
    std::string flash_dump;  // "" = none
    std::string record;      // "" = none
    std::optional<Millis> timeout;
};

// Reads a scenario; throws std::runtime_error naming the member at fault
// ("devices[0].monitor.levels: expected 7 numbers").
Scenario parse_scenario(const Json& json);
Scenario load_scenario(const std::filesystem::path& file);

// The raw level word of a level in dB (0 for -inf / null): the inverse of
// the monitor's 20 x log10(word / 8388607).
std::uint32_t level_word_of_db(double db);

// What a boot loader received, as JSON (frames, sections, flash contents
// as hex text).
Json boot_loader_json(const BootLoaderState& state);
// One device as the record file shows it: identity, location, host-side
// counts, every control transfer.
Json device_record_json(const Device& device, const std::optional<Location>& where);

}  // namespace tonvexa::emu
