// Inside the testbed: the state of every device node on the emulated bus and
// the two transports (usbfs, hidraw) that feed the models. Not for tests.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <umockdev.h>

#include "emulator/testbed.hpp"

namespace tonvexa::emu {

// Owns one reference to a GObject (g_object_unref on destruction).
template <class T>
class GRef {
public:
    GRef() = default;
    explicit GRef(T* p) : p_(p) {}
    GRef(const GRef&) = delete;
    GRef& operator=(const GRef&) = delete;
    GRef(GRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    GRef& operator=(GRef&& o) noexcept {
        if (this != &o) {
            reset();
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    ~GRef() { reset(); }
    void reset() {
        if (p_ != nullptr) g_object_unref(p_);
        p_ = nullptr;
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

struct Urb {
    GRef<UMockdevIoctlData> urb;     // the usbdevfs_urb as submitted
    GRef<UMockdevIoctlData> buffer;  // its buffer (setup packet + data for control)
    ClientId client = 0;
    unsigned long client_addr = 0;
    bool device_to_host = false;
    bool interrupt_in = false;  // answered by the model's queued input reports
    Reply reply;
    bool discarded = false;
};

struct HidrawNode;

// One device put on the bus once. A device plugged again gets a new slot.
struct Slot {
    Testbed::Impl* bed = nullptr;
    std::shared_ptr<Device> device;
    Location where;
    std::uint8_t port = 0;
    std::string syspath;  // /sys/devices/... of the usb_device
    std::string devnode;  // /dev/bus/usb/BBB/DDD
    std::atomic<bool> gone{false};
    GRef<UMockdevIoctlBase> usbfs;

    std::mutex urb_lock;
    std::deque<Urb> urbs;

    // Every open file of the device's nodes. umockdev does not report a
    // client that closed its file, so the testbed holds each one and looks
    // at its connected state (reap_closed_clients); holding it also keeps
    // its address, the ClientId, from being reused by a later client.
    struct Client {
        GRef<UMockdevIoctlClient> client;
        bool usbfs = true;  // else hidraw
    };
    std::mutex clients_lock;
    std::vector<Client> clients;

    // hidraw (when the device has one)
    bool hidraw_capable = false;   // a HID interface and config().hidraw
    unsigned hid_interface = 0;    // the first HID interface
    std::string hid_intf_syspath;  // its usb_interface record ("" until made)
    // Every hidraw node the device had: a node goes when the kernel's HID
    // driver is detached (kernel_driver devices) or the device leaves, and a
    // new one comes when the driver is attached again.
    std::vector<std::unique_ptr<HidrawNode>> hidraw_nodes;
    HidrawNode* hidraw() const;  // the current node, or null
};

// One /dev/hidrawN of a device, from the hid driver's binding to its unbinding.
struct HidrawNode {
    Slot* slot = nullptr;
    GRef<UMockdevIoctlBase> base;
    std::string node;                   // /dev/hidrawN
    std::vector<std::string> syspaths;  // hidraw and hid records, child first
    int pty_master = -1;
    std::string pty_slave;
    std::atomic<bool> gone{false};

    bool present() const { return !gone && !slot->gone; }
};

struct Testbed::Impl {
    UMockdevTestbed* bed = nullptr;
    std::string root;

    mutable std::mutex lock;  // slots, addresses and every testbed call
    std::vector<std::unique_ptr<Slot>> slots;
    std::map<std::uint8_t, std::uint8_t> next_address;  // per bus
    std::uint8_t next_port = 1;
    unsigned next_hidraw = 0;
    std::shared_ptr<BootLoader> last_boot;

    // Timed steps
    std::mutex timer_lock;
    std::condition_variable timer_cv;
    std::multimap<TimePoint, std::function<void()>> steps;
    bool stopping = false;
    std::thread timer;

    Testbed* owner = nullptr;

    Location plug(std::shared_ptr<Device> device, Location where);
    void unplug(const std::shared_ptr<Device>& device);
    void schedule(TimePoint due, std::function<void()> step);
    // Turns the bus events a model asked for into timed steps.
    void pump(Slot& slot);
    void run_timer();
    // Reaps closed clients of every device now, and again shortly.
    void watch_clients();

    Slot* present_slot(const Device& device) const;  // lock held
    void add_usbfs(Slot& slot);     // lock held
    void add_hidraw(Slot& slot);    // lock held: a new hidraw node
    void remove_hidraw(Slot& slot); // lock held: the current node goes
    void add_hid_interface(Slot& slot);     // lock held
    void remove_hid_interface(Slot& slot);  // lock held
};

// Upper-case hex of the bytes, as the record syntax's H: lines take them.
std::string hex_upper(ByteView data);
// Adds one device record (umockdev's text syntax); throws std::runtime_error.
void add_record(UMockdevTestbed* bed, const std::string& record);

// A node of the slot was opened (either transport's "client-connected").
void note_client(Slot& slot, UMockdevIoctlClient* client, bool usbfs);
// Ends what closed clients held: their interface claims and URBs; counts
// the closes. Called on every new client and ioctl, and by the testbed's
// timer.
void reap_closed_clients(Slot& slot);

// Transport entry points (usbfs.cpp, hidraw.cpp).
void connect_usbfs_handler(Slot& slot);
void connect_hidraw_handler(HidrawNode& node);
// Wakes a reader of the hidraw node: one token byte per queued report.
void hidraw_notify(HidrawNode& node);

// Marks a device's node so that open() fails with `error` (open_guard.cpp).
void deny_open(const std::string& root, const std::string& devnode, int error);
void allow_open(const std::string& root, const std::string& devnode);

}  // namespace tonvexa::emu
