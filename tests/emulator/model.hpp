// Device models of the emulated controllers: what an Arvello controller in
// normal mode and its USB boot loader answer on the control pipe, with fault
// modes for tests. Plain C++: nothing here knows umockdev; the testbed
// (emulator/testbed.hpp) puts a model on the emulated bus and feeds it the
// transfers that libusb or hidapi send.
//
// Every public member function is thread-safe (one lock per model): the
// transports call the model from umockdev's worker thread while a test reads
// it back from its own thread. Nothing here sleeps: a late answer, a busy
// flash erase or a delayed bus change is a due time that the transport or the
// testbed honours.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"

namespace tonvexa::emu {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Millis = std::chrono::milliseconds;

// Identifies one open file of a device node (one libusb or hidapi handle).
using ClientId = std::uintptr_t;

// The 8-byte setup packet of a control transfer.
struct SetupPacket {
    std::uint8_t request_type = 0;
    std::uint8_t request = 0;
    std::uint16_t value = 0;
    std::uint16_t index = 0;
    std::uint16_t length = 0;

    bool device_to_host() const { return (request_type & 0x80) != 0; }
};

// What a control transfer is, as the device sees it. Faults are aimed at a
// kind, and the transfer log records it.
enum class TransferKind {
    Any,               // matches every transfer (faults only)
    Standard,          // a standard request other than the two below
    StringDescriptor,  // GET_DESCRIPTOR string
    ReportDescriptor,  // GET_DESCRIPTOR HID report (0x2200)
    GetReport,         // a GET_REPORT that no exchange below claims
    SetReport,         // a SET_REPORT that no exchange below claims
    OtherClass,        // another class or vendor request
    ResetRequest,      // controller: SET_REPORT feature starting 0xAA
    ResetReply,        // controller: the GET_REPORT feature that follows it
    MonitorRequest,    // controller: SET_REPORT output A5 5A F8 00 16
    MonitorReply,      // controller: the GET_REPORT input that follows it
    Frame,             // boot loader: one of the six 256-byte command frames
    FlagReply,         // boot loader: GET_REPORT input after a "cxxx" frame
    ChunkReport,       // boot loader: one of the sixteen reports of a chunk
    AckRead,           // boot loader: GET_REPORT input after a chunk's 16th report
};

// "any", "standard", "string_descriptor", "report_descriptor", "get_report",
// "set_report", "other_class", "reset_request", "reset_reply",
// "monitor_request", "monitor_reply", "frame", "flag_reply", "chunk_report",
// "ack_read".
std::string_view transfer_kind_name(TransferKind kind);
std::optional<TransferKind> parse_transfer_kind(std::string_view name);

enum class FaultAction {
    Stall,     // the transfer ends with a stall: libusb "Pipe error"
    NoAnswer,  // never answered: libusb times out ("Operation timed out")
    Late,      // answered normally, `delay` later
    Unplug,    // the device leaves the bus `delay` after this transfer arrives;
               // the transfer itself is never answered
    Short,     // answered normally (the device sees it), but an IN transfer's
               // data are cut to `length` bytes
};

// "stall", "no_answer", "late", "unplug", "short"
std::string_view fault_action_name(FaultAction action);
std::optional<FaultAction> parse_fault_action(std::string_view name);

// One injected fault: hits the matching transfers number index,
// index + 1, ..., index + count - 1 (counted from 0 among the transfers that
// match kind and tag); count 0 means every matching transfer from index on.
// A stalled or unanswered transfer is not seen by the device: a stalled chunk
// report is not stored, a stalled flag reply does not use up a flag set.
struct Fault {
    TransferKind kind = TransferKind::Any;
    std::string tag;  // Frame only: frames with this tag text ("" = any frame)
    std::size_t index = 0;
    std::size_t count = 1;
    FaultAction action = FaultAction::Stall;
    Millis delay{0};
    std::size_t length = 0;  // Short: bytes left of the answer
};

// The device's answer to one control transfer.
struct Reply {
    enum class Status {
        Ok,        // completed; `data` is the data stage of an IN transfer
        Stall,     // -EPIPE
        NoAnswer,  // stays in flight until the host cancels it
        Gone,      // the device left the bus (-ENODEV)
    };
    Status status = Status::Ok;
    Bytes data;
    TimePoint ready_at{};  // not completed before this instant
};

// One control transfer as the device saw it, for assertions.
struct TransferRecord {
    TransferKind kind = TransferKind::Any;
    SetupPacket setup;
    Bytes out;    // host-to-device data stage
    Bytes in;     // device-to-host answer (empty unless Ok)
    Reply::Status status = Reply::Status::Ok;
    std::string tag;  // Frame: the frame's tag text
    TimePoint at{};
};

class Device;

enum class Reappear { NewAddress, SameAddress, Never };

// A change on the bus that a model asks the testbed for.
struct BusEvent {
    enum class Kind { Leave, Appear };
    Kind kind = Kind::Leave;
    TimePoint due{};
    // Appear only: the device that comes, and where.
    std::shared_ptr<Device> device;
    Reappear where = Reappear::NewAddress;
    std::optional<std::uint8_t> address;  // NewAddress: this one; none = next free
};

// One alternate setting of one interface.
struct InterfaceConfig {
    std::uint8_t number = 0;
    std::uint8_t alternate = 0;
    std::uint8_t cls = 3;  // HID
    std::uint8_t subclass = 0;
    std::uint8_t protocol = 0;
    // Interrupt endpoints: 0 = none (control only), 1 = IN, 2 = IN and OUT.
    std::uint8_t endpoints = 1;
};

// A vendor-defined HID report descriptor with 256-byte input, output and
// feature reports (report ID 0).
Bytes default_report_descriptor();

// What every model shares: identity, strings, interfaces, report descriptor,
// kernel driver, open failure, faults.
struct DeviceConfig {
    std::uint16_t vendor_id = 0x8888;
    std::uint16_t product_id = 0x0001;
    std::uint16_t bcd_device = 0x0100;
    // Absent: the string index is 0.
    std::optional<std::string> manufacturer{"Arvello"};
    std::optional<std::string> product{"Arvello DSP Controller"};
    std::optional<std::string> serial{"AV0000001"};
    // The string descriptor requests stall (libusb reads no text).
    bool strings_unreadable = false;
    std::vector<InterfaceConfig> interfaces{InterfaceConfig{}};
    Bytes report_descriptor = default_report_descriptor();
    // The kernel's usbhid driver is bound to every HID-class interface: a
    // claim fails with EBUSY until the driver is detached, and class requests
    // to such an interface are refused.
    bool kernel_driver = false;
    // open() of the device's node fails with this errno (EACCES: libusb
    // "Access denied (insufficient permissions)"); 0 = opens.
    int open_errno = 0;
    // Every claim fails with EBUSY (another program holds the interface);
    // class requests are still answered.
    bool claim_busy = false;
    // Also present as a hidraw node (for hidapi-hidraw); needs a HID interface.
    bool hidraw = true;
    // A report request through the hidraw node that the device does not
    // answer fails with ETIMEDOUT after this long (the kernel waits 5 s).
    Millis hidraw_timeout{5000};
    std::vector<Fault> faults;
};

// The base of every model: standard requests, the kernel driver and interface
// claims, faults, the transfer log and bus events.
class Device : public std::enable_shared_from_this<Device> {
public:
    explicit Device(DeviceConfig config);
    virtual ~Device() = default;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    std::uint16_t vendor_id() const { return config_.vendor_id; }
    std::uint16_t product_id() const { return config_.product_id; }
    const DeviceConfig& config() const { return config_; }
    bool is_boot_loader() const { return vendor_id() == 0x0000 && product_id() == 0x2244; }

    // The device descriptor followed by the configuration descriptor with its
    // interface, HID and endpoint descriptors (the sysfs "descriptors" file).
    Bytes descriptors() const;
    // The texts the sysfs attributes show (empty when absent).
    std::string manufacturer_text() const;
    std::string product_text() const;
    std::string serial_text() const;

    // Answers one control transfer that arrives at `now`; `out` is the
    // host-to-device data stage. Applies the faults and logs the transfer.
    Reply control(const SetupPacket& setup, ByteView out, TimePoint now);

    // Interface claims and the kernel driver, with Linux usbfs semantics;
    // each returns 0 or an errno value.
    int claim(ClientId client, unsigned interface);
    int release(ClientId client, unsigned interface);
    // The name of the driver bound to an interface ("usbhid", or "usbfs" when
    // a client claimed it) or ENODATA.
    int driver_name(unsigned interface, std::string& name) const;
    int detach_kernel_driver(unsigned interface);
    int attach_kernel_driver(unsigned interface);
    // A class request to `interface` from `client`: usbfs claims an unclaimed
    // interface on the fly; refused (EBUSY) while a driver holds it, ENOENT
    // when there is no such interface.
    int check_interface_request(ClientId client, unsigned interface);
    void client_closed(ClientId client);
    bool kernel_driver_bound(unsigned interface) const;

    // Interrupt IN reports waiting for the host: read() of the hidraw node,
    // or an interrupt IN transfer over usbfs.
    void queue_input_report(Bytes report);
    std::optional<Bytes> take_input_report();
    // Called (without the model's lock) whenever a report was queued.
    void set_input_listener(std::function<void()> listener);
    // Called (without the model's lock) when the kernel driver of an
    // interface was detached (false) or attached again (true).
    void set_driver_listener(std::function<void(unsigned interface, bool bound)> listener);

    // Called after every control transfer with its record, on the
    // transport's thread, without the model's lock (a test may set a cancel
    // flag there, or read the model).
    void set_transfer_hook(std::function<void(const TransferRecord&)> hook);

    // What the host did to the device besides transfers.
    struct Stats {
        std::map<unsigned, std::size_t> claims;    // CLAIMINTERFACE / DISCONNECT_CLAIM per interface
        std::map<unsigned, std::size_t> releases;  // RELEASEINTERFACE per interface
        std::size_t detaches = 0;                  // kernel driver detached
        std::size_t attaches = 0;                  // kernel driver attached again
        std::size_t opens = 0;                     // node opened (usbfs and hidraw)
        std::size_t closes = 0;                    // node closed
    };
    Stats stats() const;
    void note_open();   // transports
    void note_close();  // transports

    // Faults added while the device runs.
    void add_fault(Fault fault);
    void clear_faults();

    // Bus changes the device asked for since the last call.
    std::vector<BusEvent> take_bus_events();

    std::vector<TransferRecord> transfers() const;
    // How many transfers of `kind` arrived (stalled ones included).
    std::size_t count(TransferKind kind) const;

    // Set by the testbed when the device leaves the bus: later transfers
    // answer Gone.
    void set_present(bool present);
    bool present() const;

protected:
    // The device (re)appears on the bus (lock held): a model forgets what
    // its last stay started.
    virtual void arrived() {}
    // What the transfer is, judged from the model's state (called with the lock held).
    virtual TransferKind classify(const SetupPacket& setup, ByteView out, std::string& tag) const;
    // The answer to a transfer that no fault replaced (lock held).
    virtual Reply answer(const SetupPacket& setup, ByteView out, TimePoint now, TransferKind kind);
    void emit(BusEvent event);  // lock held

    Reply answer_standard(const SetupPacket& setup) const;
    bool has_interface(unsigned number) const;

    DeviceConfig config_;
    mutable std::mutex mutex_;

private:
    std::optional<Fault> matching_fault(TransferKind kind, const std::string& tag);
    Reply control_locked(const SetupPacket& setup, ByteView out, TimePoint now,
                         std::function<void(const TransferRecord&)>& hook, TransferRecord& copy);

    struct ArmedFault {
        Fault fault;
        std::size_t seen = 0;  // matching transfers so far
    };
    std::vector<ArmedFault> faults_;
    std::vector<TransferRecord> log_;
    std::map<TransferKind, std::size_t> kind_counts_;
    std::vector<BusEvent> events_;
    std::set<unsigned> driver_bound_;
    std::map<unsigned, ClientId> claims_;
    bool present_ = true;
    Stats stats_;
    std::deque<Bytes> input_;
    std::function<void()> input_listener_;
    std::function<void(unsigned, bool)> driver_listener_;
    std::function<void(const TransferRecord&)> hook_;
};

// The eight words of a monitor reply: seven levels (in_l, in_r, out_l, out_r,
// out_sub, out_cen, out_mon) and the signed gate and compression word.
struct MonitorWords {
    std::array<std::uint32_t, 7> levels{};
    std::int32_t gate = 0;
};

struct MonitorConfig {
    MonitorWords words;
    std::size_t reply_length = 256;  // bytes answered (fewer than 37: a short reply)
    std::array<std::uint8_t, 3> header{0xA5, 0x5A, 0xF8};  // another: a wrong header
};

struct BootLoaderConfig;

// A bad or short acknowledgement of one chunk.
struct AckFault {
    std::string section;     // "FlashBoot", "Code", "Const", "Config"; "" = any
    std::size_t chunk = 0;   // arrival number of the chunk in that section (or in the whole flash), from 0
    std::uint8_t value = 0x00;     // byte 8 of the acknowledgement
    std::size_t length = 256;      // fewer than 9: a short acknowledgement
};

// The boot loader (0000:2244) that the flashing protocol drives.
struct BootLoaderConfig : DeviceConfig {
    BootLoaderConfig();
    // The four flag bytes answered to successive "cxxx" queries; the last set
    // repeats. Empty: 55 55 55 55.
    std::vector<std::array<std::uint8_t, 4>> flags;
    std::size_t flag_reply_length = 256;
    std::vector<AckFault> ack_faults;
    // Erase time after a section header. Absent: 200 ms after "bootdat",
    // `code_erase` after "codedata" (its frame carries no size), and
    // ceil(size / 4096) x 3 ms (x 8 ms from 2,043,905 bytes on) after
    // "constdat" and "cnfgdat". Transfers arriving before the erase ends are
    // answered when it ends, and counted.
    std::optional<Millis> erase_time;
    Millis code_erase{0};
    // After "upinfo" the chip reboots: it leaves the bus this much later.
    bool reboot_after_upinfo = true;
    Millis reboot_delay{100};
    // The controller whose reset brought this boot loader comes back in
    // normal mode (at the next free address) this long after the reboot took
    // the boot loader off the bus; none: it does not come back.
    std::optional<Millis> controller_returns;
};

struct ResetConfig {
    bool respond = true;    // the controller reacts to the 0xAA request at all
    bool ack = true;        // reply byte 0 is 0x55 (else 0x00)
    Millis leave_after{100};   // from the SET_REPORT of the request to leaving the bus
    Millis appear_after{600};  // from leaving the bus to the boot loader's arrival
    Reappear reappear = Reappear::NewAddress;
    std::optional<std::uint8_t> address;  // NewAddress: this address; none = next free
    std::shared_ptr<const BootLoaderConfig> boot;  // none: a default boot loader
};

// A controller in normal mode (vendor 0x8888), or with another vendor ID an
// unrelated device.
struct ControllerConfig : DeviceConfig {
    // Answer to a GET_REPORT feature / input outside the exchanges. Absent:
    // the last report of that type sent (feature) or 64 zero bytes.
    std::optional<Bytes> feature_report;
    std::optional<Bytes> input_report;
    MonitorConfig monitor;
    ResetConfig reset;
};

// An unrelated USB device (a mouse-like HID device, vendor 0x046D).
ControllerConfig unrelated_device_config();

class BootLoader;

class Controller : public Device {
public:
    explicit Controller(ControllerConfig config = {});

    void set_monitor_words(const MonitorWords& words);
    void set_monitor(const MonitorConfig& monitor);
    MonitorConfig monitor() const;
    // The boot loader the controller became after its last reset (none
    // before), and every one of them in order.
    std::shared_ptr<BootLoader> boot_loader() const;
    std::vector<std::shared_ptr<BootLoader>> boot_loaders() const;
    // The last report received with SET_REPORT, per report type (1..3).
    std::optional<Bytes> last_report(std::uint8_t type) const;
    std::size_t reset_requests() const;

protected:
    TransferKind classify(const SetupPacket& setup, ByteView out, std::string& tag) const override;
    Reply answer(const SetupPacket& setup, ByteView out, TimePoint now, TransferKind kind) override;
    void arrived() override;

private:
    ControllerConfig cc_;
    bool monitor_armed_ = false;
    bool reset_armed_ = false;
    bool reset_done_ = false;
    std::size_t reset_requests_ = 0;
    std::map<std::uint8_t, Bytes> last_reports_;
    std::shared_ptr<BootLoader> boot_;
    std::vector<std::shared_ptr<BootLoader>> boots_;
};

// One section as the boot loader received it.
struct SectionRecord {
    std::string label;  // "FlashBoot", "Code", "Const", "Config"
    std::string tag;    // its header frame's tag
    Bytes header;       // the header frame (256 bytes)
    std::optional<std::uint32_t> size;     // "constdat" / "cnfgdat": bytes 8-11
    std::optional<std::uint32_t> address;  // "constdat" / "cnfgdat": bytes 12-15
    std::vector<Bytes> chunks;  // complete 4096-byte chunks, in arrival order
    std::size_t partial_reports = 0;  // reports of a chunk that got no 16th report
    std::size_t acks = 0;             // acknowledgements read

    // The section as laid out in flash: n complete chunks arriving as
    // 1, 2, ..., n - 1, 0 (the upload order), trimmed to `size` when known.
    Bytes flash() const;
};

struct FrameRecord {
    std::string tag;
    Bytes bytes;
};

// Everything the boot loader received, for assertions.
struct BootLoaderState {
    std::vector<FrameRecord> frames;        // in arrival order
    std::map<std::string, std::size_t> frame_counts;  // by tag
    std::vector<SectionRecord> sections;    // in arrival order
    std::map<std::string, Bytes> flash;     // by label: the last write of each section (a section
                                            // still open only once all its `size` bytes came)
    std::size_t flag_queries = 0;           // flag replies read
    std::size_t transfers_during_erase = 0; // transfers that came before an erase ended
    std::size_t stray_reports = 0;          // output reports outside any section
    bool finished = false;                  // "upinfo" arrived
};

class BootLoader : public Device {
public:
    explicit BootLoader(BootLoaderConfig config = {});

    BootLoaderState state() const;
    std::size_t frame_count(std::string_view tag) const;
    void set_flags(std::vector<std::array<std::uint8_t, 4>> flags);
    // The controller that reset into this boot loader (set by it).
    void set_origin(std::weak_ptr<Device> controller);

protected:
    TransferKind classify(const SetupPacket& setup, ByteView out, std::string& tag) const override;
    Reply answer(const SetupPacket& setup, ByteView out, TimePoint now, TransferKind kind) override;

private:
    void close_section();
    Reply busy(Reply reply, TimePoint now);

    BootLoaderConfig bc_;
    BootLoaderState st_;
    std::weak_ptr<Device> origin_;
    std::optional<SectionRecord> open_;  // the section receiving chunks
    Bytes chunk_;                        // the chunk being received
    std::size_t chunk_reports_ = 0;
    bool flag_reply_due_ = false;
    bool ack_due_ = false;
    std::size_t flag_index_ = 0;
    std::size_t chunks_total_ = 0;  // complete chunks over the whole flash
    TimePoint erase_until_{};
};

// The tag texts of the six frames.
inline constexpr std::array<std::string_view, 6> kFrameTags{
    "cxxx", "bootdat", "codedata", "constdat", "cnfgdat", "upinfo"};

// The erase time the boot loader keeps after a header of `size` bytes by
// the size rule: ceil(size / 4096) x 3 ms, x 8 ms from 2,043,905 bytes on.
Millis erase_time_for_size(std::uint32_t size);

}  // namespace tonvexa::emu
