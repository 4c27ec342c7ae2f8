/*
 * Runs an emulated USB bus on top of umockdev: a plugged device model gets a slot with a sysfs
 * record, a usbfs node that answers ioctls and, where its configuration asks for one, a hidraw
 * node. The public calls go through Impl, where `lock` guards the slots and `timer_lock` the queue
 * of timed steps. One timer thread works through that queue: delayed plugs and unplugs, bus events
 * raised by the models, and the poll for closed clients. An unplugged slot is only marked gone and
 * stays in the list, so handlers and queued steps can keep pointing at it until the testbed ends.
 */
#include "emulator/testbed.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <algorithm>
#include <stdexcept>

#include <unistd.h>

#include "common/text.hpp"
#include "emulator/bus.hpp"

namespace tonvexa::emu {

namespace {

// How often the testbed looks for clients that closed a node.
constexpr Millis kClientPoll{20};

// Unix socket paths: at most 107 characters. umockdev's root is
// "<tmp>/umockdev.XXXXXX"; the longest socket below it is a usbfs node's.
constexpr std::size_t kSocketPathMax = 107;
// 16 characters here and 26 in the socket name below leave 107 - 42 = 65 for the temporary
// directory.
constexpr std::size_t kRootName = std::char_traits<char>::length("/umockdev.XXXXXX");
constexpr std::size_t kLongestSocket = std::char_traits<char>::length("/ioctl/dev/bus/usb/001/005");

// A sysfs text attribute value in the record syntax: one line, no '\n' inside.
std::string attr_text(const std::string& value) {
    std::string out;
    for (char c : value) {
        if (c == '\n' || c == '\r') continue;
        // The record syntax reads a backslash as the start of an escape, so one in the value has
        // to be doubled to come out as itself.
        if (c == '\\') out += "\\\\";
        else out.push_back(c);
    }
    // Appends a backslash and an 'n', two characters, which the record parser turns into the
    // newline that ends a sysfs text attribute.
    return out + "\\n";
}

}  // namespace

std::string hex_upper(ByteView data) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(data.size() * 2);
    for (std::uint8_t b : data) {
        // High nibble first: 0x1F gives "1F".
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

void add_record(UMockdevTestbed* bed, const std::string& record) {
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(bed, record.c_str(), &error)) {
        // The message is copied before g_error_free releases the memory it lives in.
        std::string text = error != nullptr ? error->message : "unknown error";
        if (error != nullptr) g_error_free(error);
        throw std::runtime_error("emulator: cannot add device record: " + text);
    }
}


bool in_emulated_environment() {
    const char* preload = std::getenv("LD_PRELOAD");
    // A substring search, because LD_PRELOAD can list several libraries and name each with a
    // directory or a version suffix.
    return preload != nullptr && std::string(preload).find("libumockdev-preload") != std::string::npos;
}

// ---------------------------------------------------------------------------
// Impl

Slot* Testbed::Impl::present_slot(const Device& device) const {
    // Compares by identity, not by vendor or product. A device that was unplugged and plugged
    // again has older slots in the list too, so those marked gone are passed over. Callers hold
    // `lock`.
    for (const auto& s : slots) {
        if (s->device.get() == &device && !s->gone) return s.get();
    }
    return nullptr;
}

void Testbed::Impl::add_usbfs(Slot& slot) {
    const Device& d = *slot.device;
    const std::string bus3 = format("{:03}", slot.where.bus);
    const std::string dev3 = format("{:03}", slot.where.address);
    slot.devnode = format("/dev/bus/usb/{}/{}", bus3, dev3);
    // The port makes the path unique: bus 1 and port 3 give ".../usb1/1-3".
    const std::string path = format("/devices/pci0000:00/0000:00:14.0/usb{}/{}-{}", slot.where.bus,
                                    slot.where.bus, slot.port);
    slot.syspath = "/sys" + path;

    // The ioctl handler and the open() rule are set up before the record is added at the end. The
    // record is what makes the device visible, and a client may open the node at once.
    connect_usbfs_handler(slot);
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(bed, slot.devnode.c_str(), slot.usbfs.get(), &error)) {
        std::string text = error != nullptr ? error->message : "unknown error";
        if (error != nullptr) g_error_free(error);
        throw std::runtime_error("emulator: cannot attach the usbfs handler: " + text);
    }
    if (d.config().open_errno != 0) deny_open(root, slot.devnode, d.config().open_errno);
    else allow_open(root, slot.devnode);

    std::string r;
    r += "P: " + path + "\n";
    r += format("N: bus/usb/{}/{}\n", bus3, dev3);
    r += "E: SUBSYSTEM=usb\n";
    r += "E: DEVTYPE=usb_device\n";
    r += "E: DRIVER=usb\n";
    r += format("E: DEVNAME={}\n", slot.devnode);
    r += format("E: BUSNUM={}\n", bus3);
    r += format("E: DEVNUM={}\n", dev3);
    // PRODUCT carries the numbers without leading zeros, the idVendor and idProduct attributes
    // below with four digits: 0x0abc is "abc" here and "0abc" there.
    r += format("E: PRODUCT={:x}/{:x}/{:x}\n", d.vendor_id(), d.product_id(), d.config().bcd_device);
    // The escaped \n belongs to the attribute value, the real one ends the record line.
    r += format("A: busnum={}\\n\n", slot.where.bus);
    r += format("A: devnum={}\\n\n", slot.where.address);
    r += format("A: devpath={}\\n\n", slot.port);
    // Full speed in Mbit/s; it has to agree with the answer to USBDEVFS_GET_SPEED in usbfs.cpp.
    r += "A: speed=12\\n\n";
    r += "A: bConfigurationValue=1\\n\n";
    r += "A: bNumConfigurations=1\\n\n";
    r += format("A: idVendor={:04x}\\n\n", d.vendor_id());
    r += format("A: idProduct={:04x}\\n\n", d.product_id());
    r += format("A: bcdDevice={:04x}\\n\n", d.config().bcd_device);
    if (d.config().manufacturer) r += "A: manufacturer=" + attr_text(*d.config().manufacturer) + "\n";
    if (d.config().product) r += "A: product=" + attr_text(*d.config().product) + "\n";
    if (d.config().serial) r += "A: serial=" + attr_text(*d.config().serial) + "\n";
    // An "H:" line holds a binary attribute as hex digits, since the raw descriptor bytes could
    // not stand in a text record.
    r += "H: descriptors=" + hex_upper(d.descriptors()) + "\n";
    add_record(bed, r);
}

Location Testbed::Impl::plug(std::shared_ptr<Device> device, Location where) {
    if (!device) throw std::invalid_argument("emulator: no device to plug");
    std::lock_guard g(lock);
    // One model can sit in one place only; it has to be unplugged before it is plugged again.
    if (present_slot(*device) != nullptr) throw std::runtime_error("emulator: device already plugged");
    if (where.bus == 0) where.bus = 1;
    auto taken = [&](std::uint8_t address) {
        for (const auto& s : slots) {
            if (!s->gone && s->where.bus == where.bus && s->where.address == address) return true;
        }
        return false;
    };
    // Like the kernel: addresses count up from the highest one handed out.
    std::uint8_t& next = next_address.try_emplace(where.bus, 5).first->second;
    // With nothing plugged on the bus yet, the first automatic address is 5 and the next one 6.
    if (where.address == 0) {
        // `next` is 8 bits wide and wraps from 255 to 0. Zero means "choose one" in a Location, so
        // it is stepped over like a taken address, and the search goes on at 1.
        for (int tries = 0; tries < 256 && (next == 0 || taken(next)); ++tries) ++next;
        where.address = next++;
    } else if (taken(where.address)) {
        throw std::runtime_error(format("emulator: address {}:{} is taken", where.bus, where.address));
    } else if (where.address >= next) {
        // Keeps later automatic addresses above an explicit one: asking for 9 while `next` is 6
        // makes the next automatic address 10. An explicit address below `next` leaves the counter
        // alone.
        next = static_cast<std::uint8_t>(where.address + 1);
    }

    auto slot = std::make_unique<Slot>();
    slot->bed = this;
    slot->device = device;
    slot->where = where;
    // Every plug takes a new port, so a device that returns to its old address still gets a
    // syspath of its own.
    slot->port = next_port++;
    device->set_present(true);
    add_usbfs(*slot);
    const auto& interfaces = device->config().interfaces;
    // Interface class 3 is HID. Only the first such interface gets a hidraw node.
    const auto hid = std::find_if(interfaces.begin(), interfaces.end(), [](const InterfaceConfig& i) { return i.cls == 3; });
    slot->hidraw_capable = device->config().hidraw && hid != interfaces.end();
    if (slot->hidraw_capable) {
        slot->hid_interface = hid->number;
        add_hid_interface(*slot);
        // With the kernel's HID driver modelled, the hidraw node lives only
        // while that driver is bound: a claim through libusb's detach takes
        // it away (open hidapi handles fail), the re-attach makes a new one.
        if (device->config().kernel_driver) {
            // The raw pointer stays good after the unique_ptr is moved into `slots`, because the
            // Slot itself does not move.
            Slot* s = slot.get();
            device->set_driver_listener([this, s](unsigned interface, bool bound) {
                if (interface != s->hid_interface) return;
                // Queued for the timer thread instead of done here, so the node changes outside
                // the model's own call and `lock` is not taken from within it. By the time the
                // step runs the device may have left, hence the check of `gone`.
                schedule(Clock::now(), [this, s, bound] {
                    std::lock_guard g(lock);
                    if (s->gone) return;
                    if (bound) add_hidraw(*s);
                    else remove_hidraw(*s);
                });
            });
        }
        // Without a modelled driver the node exists as long as the device does; with one, only if
        // the driver is bound at this moment. Later changes come through the listener.
        if (!device->config().kernel_driver || device->kernel_driver_bound(slot->hid_interface)) add_hidraw(*slot);
    }
    if (device->is_boot_loader()) last_boot = std::dynamic_pointer_cast<BootLoader>(device);
    slots.push_back(std::move(slot));
    return where;
}

// A null or absent device is ignored, so a timed unplug and a direct one may both hit the same
// device.
void Testbed::Impl::unplug(const std::shared_ptr<Device>& device) {
    if (!device) return;
    std::lock_guard g(lock);
    Slot* slot = present_slot(*device);
    if (slot == nullptr) return;
    // Marked first, so that ioctls arriving during the teardown are already answered with ENODEV.
    slot->gone = true;
    device->set_present(false);
    device->set_driver_listener(nullptr);
    remove_hidraw(*slot);
    remove_hid_interface(*slot);
    // "remove" first: libusb drops the device from its list on the uevent.
    umockdev_testbed_uevent(bed, slot->syspath.c_str(), "remove");
    umockdev_testbed_remove_device(bed, slot->syspath.c_str());
    umockdev_testbed_detach_ioctl(bed, slot->devnode.c_str(), nullptr);
    // The refusal is tied to the node's path, which a later device at the same address would
    // share.
    allow_open(root, slot->devnode);
}

// Can be called from any thread, also from within a step. The wake-up makes the timer look at the
// queue again, as the new step may be due before the one it waits for.
void Testbed::Impl::schedule(TimePoint due, std::function<void()> step) {
    {
        std::lock_guard g(timer_lock);
        steps.emplace(due, std::move(step));
    }
    timer_cv.notify_all();
}

// Turns the bus events that a model queued while answering a request into timed steps. It has to
// be called after each request passed to the model, or a reset would never show on the bus.
void Testbed::Impl::pump(Slot& slot) {
    for (BusEvent& e : slot.device->take_bus_events()) {
        if (e.kind == BusEvent::Kind::Leave) {
            // A weak pointer, so a pending leave does not keep a dropped device alive. The arrival
            // below holds a shared one, since the queue may be the new device's only owner until
            // it is plugged.
            std::weak_ptr<Device> dev = slot.device;
            schedule(e.due, [this, dev] {
                if (auto d = dev.lock()) unplug(d);
            });
        } else {
            Location at{slot.where.bus, 0};
            if (e.where == Reappear::SameAddress) at.address = slot.where.address;
            else if (e.address) at.address = *e.address;
            if (e.where == Reappear::Never) continue;
            std::shared_ptr<Device> next = e.device;
            schedule(e.due, [this, next, at] {
                try {
                    plug(next, at);
                } catch (const std::exception&) {
                    plug(next, Location{at.bus, 0});  // the address was taken meanwhile
                }
            });
        }
    }
}

void Testbed::Impl::watch_clients() {
    {
        std::lock_guard g(lock);
        for (auto& s : slots) {
            if (!s->gone) reap_closed_clients(*s);
        }
    }
    // Queues its own next run after `lock` is released. The poll is needed because closing a node
    // sends no ioctl; without it a close would go unnoticed until the slot's next request or
    // connection.
    schedule(Clock::now() + kClientPoll, [this] { watch_clients(); });
}

// Runs the steps one at a time in order of due time, so a slow step delays those behind it. After
// every wait the loop starts over, because an earlier step or `stopping` may have come in
// meanwhile. Steps still queued when `stopping` is set are dropped.
void Testbed::Impl::run_timer() {
    std::unique_lock g(timer_lock);
    while (!stopping) {
        if (steps.empty()) {
            timer_cv.wait(g);
            continue;
        }
        const TimePoint due = steps.begin()->first;
        if (Clock::now() < due) {
            timer_cv.wait_until(g, due);
            continue;
        }
        // Taken out of the queue before unlocking, since other threads may add steps while this
        // one runs. The lock has to be free during the step because steps call schedule()
        // themselves.
        std::function<void()> step = std::move(steps.begin()->second);
        steps.erase(steps.begin());
        g.unlock();
        step();
        g.lock();
    }
}

// ---------------------------------------------------------------------------
// Testbed

Testbed::Testbed() : impl_(std::make_unique<Impl>()) {
    impl_->owner = this;
    // umockdev makes its root under $TMPDIR, and a unix socket per device
    // node below it ("<root>/ioctl/dev/bus/usb/001/005"); a socket path
    // longer than sun_path allows cannot be listened on, and the device
    // then answers nothing. A long $TMPDIR (a deep build tree, a test's own
    // directory) is replaced by /tmp for the testbed alone.
    const char* tmp = std::getenv("TMPDIR");
    // A copy, because setenv may replace the memory that getenv's pointer refers to.
    const std::string saved = tmp != nullptr ? tmp : "";
    // A 65-character $TMPDIR still fits (65 + 16 + 26 = 107); one of 66 does not.
    const bool too_long = tmp != nullptr && std::strlen(tmp) + kRootName + kLongestSocket > kSocketPathMax;
    if (too_long) ::setenv("TMPDIR", "/tmp", 1);
    impl_->bed = umockdev_testbed_new();
    if (too_long) ::setenv("TMPDIR", saved.c_str(), 1);
    if (impl_->bed == nullptr) throw std::runtime_error("emulator: cannot create the umockdev testbed");
    gchar* root = umockdev_testbed_get_root_dir(impl_->bed);
    impl_->root = root;
    g_free(root);
    // Measures the root that was really made, so a root above 81 characters is reported. It is a
    // warning only: construction goes on.
    if (impl_->root.size() + kLongestSocket > kSocketPathMax) {
        std::fprintf(stderr, "emulator: testbed root %s is too long for its device sockets\n", impl_->root.c_str());
    }
    // Started after the last check that can throw: destroying a std::thread that still runs would
    // end the process.
    impl_->timer = std::thread([this] { impl_->run_timer(); });
    impl_->schedule(Clock::now() + kClientPoll, [impl = impl_.get()] { impl->watch_clients(); });
}

// The timer is stopped and joined before anything is taken down, so no step can touch a
// half-destroyed testbed. For the same reason the destructor must not run inside a step, as the
// thread would then join itself.
Testbed::~Testbed() {
    {
        std::lock_guard g(impl_->timer_lock);
        impl_->stopping = true;
    }
    impl_->timer_cv.notify_all();
    impl_->timer.join();
    {
        std::lock_guard g(impl_->lock);
        for (auto& s : impl_->slots) {
            // Tests may hold their devices longer than the testbed, and the listener captures Impl
            // and a Slot.
            s->device->set_driver_listener(nullptr);
            for (auto& n : s->hidraw_nodes) {
                if (n->pty_master >= 0) ::close(n->pty_master);
                n->pty_master = -1;
            }
        }
    }
    // The testbed goes first and the handlers attached to it are released after that.
    g_object_unref(impl_->bed);
    impl_->bed = nullptr;
    for (auto& s : impl_->slots) {
        s->usbfs.reset();
        for (auto& n : s->hidraw_nodes) n->base.reset();
    }
}

Location Testbed::plug(std::shared_ptr<Device> device, Location where) { return impl_->plug(std::move(device), where); }

std::shared_ptr<Controller> Testbed::add_controller(ControllerConfig config, Location where) {
    auto c = std::make_shared<Controller>(std::move(config));
    plug(c, where);
    return c;
}

std::shared_ptr<BootLoader> Testbed::add_boot_loader(BootLoaderConfig config, Location where) {
    auto b = std::make_shared<BootLoader>(std::move(config));
    plug(b, where);
    return b;
}

void Testbed::unplug(const std::shared_ptr<Device>& device) { impl_->unplug(device); }

// The captured `this` is valid whenever the step runs, because the destructor joins the timer
// first. Steps not yet due by then are never called.
void Testbed::after(Millis delay, std::function<void(Testbed&)> step) {
    impl_->schedule(Clock::now() + delay, [this, step = std::move(step)] { step(*this); });
}

void Testbed::unplug_after(Millis delay, std::shared_ptr<Device> device) {
    after(delay, [device](Testbed& t) { t.unplug(device); });
}

void Testbed::plug_after(Millis delay, std::shared_ptr<Device> device, Location where) {
    after(delay, [device, where](Testbed& t) { t.plug(device, where); });
}

// `gap` counts from the moment the leave step runs: 50 ms and a gap of 100 ms bring `to` onto the
// bus after about 150 ms.
void Testbed::reenumerate(std::shared_ptr<Device> from, std::shared_ptr<Device> to, Millis leave_after, Millis gap,
                          Reappear where, std::optional<std::uint8_t> address) {
    after(leave_after, [from, to, gap, where, address](Testbed& t) {
        // Read before the unplug, since only present devices have a location. If `from` has
        // already left, `to` goes to bus 1, at `address` or the next free one.
        const std::optional<Location> old = t.location_of(*from);
        t.unplug(from);
        if (where == Reappear::Never) return;
        Location at{old ? old->bus : std::uint8_t{1}, 0};
        if (where == Reappear::SameAddress && old) at.address = old->address;
        else if (address) at.address = *address;
        t.plug_after(gap, to, at);
    });
}

std::vector<std::shared_ptr<Device>> Testbed::devices() const {
    std::lock_guard g(impl_->lock);
    std::vector<std::shared_ptr<Device>> out;
    for (const auto& s : impl_->slots) {
        if (!s->gone) out.push_back(s->device);
    }
    return out;
}

std::shared_ptr<Device> Testbed::device_at(Location where) const {
    std::lock_guard g(impl_->lock);
    for (const auto& s : impl_->slots) {
        if (!s->gone && s->where == where) return s->device;
    }
    return nullptr;
}

std::optional<Location> Testbed::location_of(const Device& device) const {
    std::lock_guard g(impl_->lock);
    if (const Slot* s = impl_->present_slot(device)) return s->where;
    return std::nullopt;
}

// Still returns the boot loader after it was unplugged, until another one is plugged.
std::shared_ptr<BootLoader> Testbed::last_boot_loader() const {
    std::lock_guard g(impl_->lock);
    return impl_->last_boot;
}

// The condition is checked before the clock, so it is tried at least once even with a zero
// timeout. With 25 ms and a quick condition the checks fall at about 0, 10, 20 and 30 ms, and the
// last one returns false.
bool Testbed::wait_until(const std::function<bool()>& condition, Millis timeout) {
    const TimePoint end = Clock::now() + timeout;
    while (!condition()) {
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(Millis(10));
    }
    return true;
}

std::string Testbed::root_dir() const { return impl_->root; }

std::string Testbed::command_preload() {
    std::string preload = "libumockdev-preload.so.0";
    std::error_code ec;
    const std::filesystem::path built = TONVEXA_OPEN_GUARD;
    std::filesystem::path guard;
    if (std::filesystem::exists(built, ec)) {
        guard = built;
    } else {
        // An installed or copied tree: lib/ beside the binary's bin/.
        const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        // For example, /opt/x/bin/tool looks in /opt/x/lib.
        const auto beside = exe.parent_path().parent_path() / "lib" / built.filename();
        // `ec` still holds the result of read_symlink when it is tested; exists() then overwrites
        // it, so the order of the two conditions matters.
        if (!ec && std::filesystem::exists(beside, ec)) guard = beside;
    }
    if (guard.empty()) {
        std::fprintf(stderr, "emulator: the open() guard library is missing; open_errno has no effect in commands\n");
        return preload;
    }
    return guard.string() + ":" + preload;
}

}  // namespace tonvexa::emu
