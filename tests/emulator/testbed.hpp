// The emulated USB bus: a umockdev testbed whose devices are answered by the
// models of emulator/model.hpp. Real libusb and hidapi (both back ends) run
// unmodified in a process started under umockdev-wrapper (CMake:
// tonvexa_add_gtest(... EMULATED)).
//
// Rules of use:
// - Create the Testbed before the first libusb_init / hid_init of the
//   process, and end every libusb context (hid_exit for hidapi-libusb) before
//   it is destroyed. The product's once-per-process USB context is fine
//   because every test runs in a process of its own.
// - Devices added after libusb started are announced with a uevent, as a
//   real plug-in; libusb's hotplug thread sees them within a few ms.
// - Timed bus changes (unplug, re-enumeration) run on the testbed's own
//   thread; assert on the sequence of states, never on exact times.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emulator/model.hpp"

namespace tonvexa::emu {

// Where a device sits: bus number and device address. Address 0 asks the
// testbed for the next free address on the bus.
struct Location {
    std::uint8_t bus = 1;
    std::uint8_t address = 0;

    friend bool operator==(const Location&, const Location&) = default;
};

// True when the process runs under umockdev's preload library.
bool in_emulated_environment();

class Testbed {
public:
    Testbed();
    ~Testbed();
    Testbed(const Testbed&) = delete;
    Testbed& operator=(const Testbed&) = delete;

    // Plugs a device in now and returns where it sits. Fails (throws
    // std::runtime_error) when that location is taken.
    Location plug(std::shared_ptr<Device> device, Location where = {});
    std::shared_ptr<Controller> add_controller(ControllerConfig config = {}, Location where = {});
    std::shared_ptr<BootLoader> add_boot_loader(BootLoaderConfig config = {}, Location where = {});

    // Takes a device off the bus now: open handles get "No such device".
    // Does nothing when the device is not present.
    void unplug(const std::shared_ptr<Device>& device);

    // Runs `step` on the testbed's thread `delay` from now.
    void after(Millis delay, std::function<void(Testbed&)> step);
    void unplug_after(Millis delay, std::shared_ptr<Device> device);
    void plug_after(Millis delay, std::shared_ptr<Device> device, Location where = {});
    // `from` leaves the bus after `leave_after`; `to` appears `gap` later at
    // a new address (the next free one, or `address`), at the address `from`
    // had, or never.
    void reenumerate(std::shared_ptr<Device> from, std::shared_ptr<Device> to, Millis leave_after,
                     Millis gap, Reappear where = Reappear::NewAddress,
                     std::optional<std::uint8_t> address = std::nullopt);

    // The devices on the bus now, in plug order.
    std::vector<std::shared_ptr<Device>> devices() const;
    std::shared_ptr<Device> device_at(Location where) const;
    std::optional<Location> location_of(const Device& device) const;
    // The boot loader that arrived last (by a reset or plugged), if any.
    std::shared_ptr<BootLoader> last_boot_loader() const;

    // Polls `condition` every 10 ms until it holds or `timeout` passes.
    static bool wait_until(const std::function<bool()>& condition, Millis timeout);

    // The testbed's root directory ($UMOCKDEV_DIR).
    std::string root_dir() const;

    // For a command that a test starts itself (tonvexa-emulate does this
    // for its command): the LD_PRELOAD value that makes it see the devices,
    // our open() guard first (so `open_errno` holds there too), then
    // umockdev's library; give it UMOCKDEV_DIR = root_dir() as well. The
    // guard is left out (with a warning) when its library is missing.
    static std::string command_preload();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tonvexa::emu
