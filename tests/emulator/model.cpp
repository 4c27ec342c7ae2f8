/*
 * Simulates a USB HID device at the control-transfer level, together with a controller that can
 * reset into a boot loader and the boot loader that then receives flash sections. Device::control
 * is the entry point: under the device's mutex it classifies the setup packet, applies a matching
 * fault or lets answer() build the reply, then logs the transfer. Controller and BootLoader
 * override classify and answer; the kind found by classify depends on flags that earlier answers
 * left behind, so the order of transfers matters. Leaving and appearing are not carried out here
 * but queued as BusEvents with due times, which the caller fetches with take_bus_events and acts
 * on through set_present. Time is passed in by the caller, so replies carry a ready_at instead of
 * blocking.
 */
#include "emulator/model.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace tonvexa::emu {

namespace {

constexpr std::uint8_t kGetReport = 0x01;
constexpr std::uint8_t kSetReport = 0x09;
constexpr std::uint8_t kGetDescriptor = 0x06;
constexpr std::uint8_t kFeature = 3;
constexpr std::uint8_t kOutput = 2;
constexpr std::uint8_t kInput = 1;
// One report of 256 bytes is the unit on the wire, and 16 of them fill one 4096-byte chunk. The
// three constants must stay consistent, because SectionRecord::flash places chunks at multiples of
// kChunkSize while BootLoader counts reports to find their ends.
constexpr std::size_t kFrameSize = 256;
constexpr std::size_t kChunkSize = 4096;
constexpr std::size_t kReportsPerChunk = 16;

struct KindName {
    TransferKind kind;
    std::string_view name;
};
// Single table for both directions of the name mapping. The array length is written out, so a new
// kind needs both an entry and a larger count.
constexpr std::array<KindName, 15> kKindNames{{
    {TransferKind::Any, "any"},
    {TransferKind::Standard, "standard"},
    {TransferKind::StringDescriptor, "string_descriptor"},
    {TransferKind::ReportDescriptor, "report_descriptor"},
    {TransferKind::GetReport, "get_report"},
    {TransferKind::SetReport, "set_report"},
    {TransferKind::OtherClass, "other_class"},
    {TransferKind::ResetRequest, "reset_request"},
    {TransferKind::ResetReply, "reset_reply"},
    {TransferKind::MonitorRequest, "monitor_request"},
    {TransferKind::MonitorReply, "monitor_reply"},
    {TransferKind::Frame, "frame"},
    {TransferKind::FlagReply, "flag_reply"},
    {TransferKind::ChunkReport, "chunk_report"},
    {TransferKind::AckRead, "ack_read"},
}};

bool is_class_interface_request(const SetupPacket& s) {
    // Bits 5 and 6 of the request type select class requests and the low five bits the interface
    // as recipient. The direction bit is ignored, so both 0x21 and 0xA1 match.
    return (s.request_type & 0x60) == 0x20 && (s.request_type & 0x1f) == 0x01;
}

bool is_get_report(const SetupPacket& s) {
    return s.request_type == 0xA1 && s.request == kGetReport;
}

bool is_set_report(const SetupPacket& s) {
    return s.request_type == 0x21 && s.request == kSetReport;
}

// The high byte of the value field holds the report type and the low byte the report ID, so 0x0300
// is feature report 0 and gives 3.
std::uint8_t report_type(const SetupPacket& s) { return static_cast<std::uint8_t>(s.value >> 8); }

// Appends in little-endian order, whereas put_u32 overwrites four existing bytes.
void put_u16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v & 0xff));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// The buffer must already hold at least at + 4 bytes; nothing grows here. The callers allocate
// first and cut to the configured length afterwards.
void put_u32(Bytes& out, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t get_u32(ByteView in, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(in[at + i]) << (8 * i);
    return v;
}

Bytes truncated(Bytes data, std::uint16_t length) {
    if (data.size() > length) data.resize(length);
    return data;
}

Bytes string_descriptor(const std::string& text) {
    // ASCII and Latin-1 go out as UTF-16LE code units; enough for test texts.
    Bytes out;
    out.push_back(0);
    out.push_back(0x03);
    // The length field is a single byte: 126 characters take 252 bytes, and with the two header
    // bytes the descriptor is 254 long. Longer texts are cut.
    for (unsigned char c : text.substr(0, 126)) {
        out.push_back(c);
        out.push_back(0);
    }
    // The length is known only now, so the first byte was pushed as a placeholder.
    out[0] = static_cast<std::uint8_t>(out.size());
    return out;
}

Reply ok(Bytes data = {}) {
    Reply r;
    r.data = std::move(data);
    return r;
}

Reply stall() {
    Reply r;
    r.status = Reply::Status::Stall;
    return r;
}

// Recognises a frame header and returns its tag, or an empty string for anything else. The report
// must be exactly 256 bytes long, with zeros from byte 56 to the end, which keeps ordinary section
// data from being taken for a header.
std::string frame_tag_of(ByteView out) {
    if (out.size() != kFrameSize) return {};
    for (std::size_t i = 56; i < kFrameSize; ++i) {
        if (out[i] != 0) return {};
    }
    for (std::string_view tag : kFrameTags) {
        // The tag is padded with zeros to eight bytes and all eight are compared, so "cxxx"
        // matches only when four zero bytes follow it. A tag in kFrameTags must not be longer than
        // eight characters.
        std::array<std::uint8_t, 8> field{};
        std::memcpy(field.data(), tag.data(), tag.size());
        if (std::equal(field.begin(), field.end(), out.begin())) return std::string(tag);
    }
    return {};
}

// Gives the name under which BootLoader files a section in its flash map and by which an AckFault
// selects it. A tag without a label yields an empty string.
std::string section_label(std::string_view tag) {
    if (tag == "bootdat") return "FlashBoot";
    if (tag == "codedata") return "Code";
    if (tag == "constdat") return "Const";
    if (tag == "cnfgdat") return "Config";
    return {};
}

}  // namespace

std::string_view transfer_kind_name(TransferKind kind) {
    for (const auto& k : kKindNames) {
        if (k.kind == kind) return k.name;
    }
    return "any";
}

std::optional<TransferKind> parse_transfer_kind(std::string_view name) {
    for (const auto& k : kKindNames) {
        if (k.name == name) return k.kind;
    }
    return std::nullopt;
}

std::string_view fault_action_name(FaultAction action) {
    switch (action) {
        case FaultAction::Stall: return "stall";
        case FaultAction::NoAnswer: return "no_answer";
        case FaultAction::Late: return "late";
        case FaultAction::Unplug: return "unplug";
        case FaultAction::Short: return "short";
    }
    return "stall";
}

std::optional<FaultAction> parse_fault_action(std::string_view name) {
    // Parsing goes through fault_action_name, so the spelling lives in one place. A new action
    // must be added both to that switch and to this list, otherwise its name is not recognised.
    for (FaultAction a : {FaultAction::Stall, FaultAction::NoAnswer, FaultAction::Late, FaultAction::Unplug,
                          FaultAction::Short}) {
        if (fault_action_name(a) == name) return a;
    }
    return std::nullopt;
}

Bytes default_report_descriptor() {
    return Bytes{
        0x06, 0x00, 0xFF,        // Usage Page (vendor 0xFF00)
        0x09, 0x01,              // Usage (1)
        0xA1, 0x01,              // Collection (Application)
        0x15, 0x00,              //   Logical Minimum (0)
        0x26, 0xFF, 0x00,        //   Logical Maximum (255)
        0x75, 0x08,              //   Report Size (8)
        0x96, 0x00, 0x01,        //   Report Count (256)
        0x09, 0x01, 0x81, 0x02,  //   Usage (1), Input (Data, Var, Abs)
        0x09, 0x01, 0x91, 0x02,  //   Usage (1), Output (Data, Var, Abs)
        0x09, 0x01, 0xB1, 0x02,  //   Usage (1), Feature (Data, Var, Abs)
        0xC0,                    // End Collection
    };
}

Millis erase_time_for_size(std::uint32_t size) {
    // Rounds up to whole chunks, in 64 bits so that adding 4095 cannot wrap for sizes near the
    // 32-bit limit. A size of 2043904 is 499 chunks and gives 1497 ms; one byte more is 500 chunks
    // at the higher rate, 4000 ms. Size 0 gives 0.
    const std::uint64_t chunks = (static_cast<std::uint64_t>(size) + kChunkSize - 1) / kChunkSize;
    return Millis(static_cast<Millis::rep>(chunks * (size < 2'043'905u ? 3 : 8)));
}

// ---------------------------------------------------------------------------
// Device

Device::Device(DeviceConfig config) : config_(std::move(config)) {
    // Each fault is paired with its own counter of matching transfers, starting at zero.
    for (const Fault& f : config_.faults) faults_.push_back({f, 0});
    if (config_.kernel_driver) {
        for (const InterfaceConfig& i : config_.interfaces) {
            // Class 3 is HID. Only those interfaces start out with the kernel driver bound, and
            // claim refuses them until detach_kernel_driver has run.
            if (i.cls == 3) driver_bound_.insert(i.number);
        }
    }
}

// Builds the device descriptor followed directly by the whole configuration descriptor. The first
// part is always 18 bytes, and answer_standard relies on that to split the two.
Bytes Device::descriptors() const {
    const DeviceConfig& c = config_;
    Bytes out{18, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 64};
    put_u16(out, c.vendor_id);
    put_u16(out, c.product_id);
    put_u16(out, c.bcd_device);
    // String indexes are fixed at 1, 2 and 3, and 0 marks a missing string. answer_standard maps
    // the same numbers back to the texts.
    out.push_back(c.manufacturer ? 1 : 0);
    out.push_back(c.product ? 2 : 0);
    out.push_back(c.serial ? 3 : 0);
    out.push_back(1);  // one configuration

    Bytes body;
    // A set, because alternate settings repeat an interface number and the configuration
    // descriptor must count each interface once.
    std::set<unsigned> numbers;
    for (const InterfaceConfig& i : c.interfaces) {
        numbers.insert(i.number);
        // At most two endpoints are described, one IN and one OUT, whatever the configuration asks
        // for.
        const std::uint8_t eps = std::min<std::uint8_t>(i.endpoints, 2);
        body.insert(body.end(), {9, 0x04, i.number, i.alternate, eps, i.cls, i.subclass, i.protocol, 0});
        if (i.cls == 3) {
            // The HID descriptor sits between the interface and its endpoints and ends with the
            // length of the report descriptor. That length must match what answer_standard returns
            // for the report descriptor request.
            body.insert(body.end(), {9, 0x21, 0x11, 0x01, 0x00, 0x01, 0x22});
            put_u16(body, static_cast<std::uint16_t>(c.report_descriptor.size()));
        }
        // Endpoint numbers follow the interface number: interface 0 gets 0x81 and 0x01, interface
        // 1 gets 0x82 and 0x02.
        if (eps >= 1) body.insert(body.end(), {7, 0x05, static_cast<std::uint8_t>(0x81 + i.number), 0x03, 64, 0, 1});
        if (eps >= 2) body.insert(body.end(), {7, 0x05, static_cast<std::uint8_t>(0x01 + i.number), 0x03, 64, 0, 1});
    }
    Bytes config{9, 0x02};
    // The total length covers the 9-byte configuration header and everything after it. It is
    // computed once the body is finished: one HID interface with two endpoints gives 9 + 9 + 9 + 7
    // + 7 = 41.
    put_u16(config, static_cast<std::uint16_t>(9 + body.size()));
    config.insert(config.end(), {static_cast<std::uint8_t>(numbers.size()), 1, 0, 0x80, 50});
    out.insert(out.end(), config.begin(), config.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::string Device::manufacturer_text() const { return config_.manufacturer.value_or(""); }
std::string Device::product_text() const { return config_.product.value_or(""); }
std::string Device::serial_text() const { return config_.serial.value_or(""); }

bool Device::has_interface(unsigned number) const {
    return std::any_of(config_.interfaces.begin(), config_.interfaces.end(),
                       [&](const InterfaceConfig& i) { return i.number == number; });
}

// Finds the fault for this transfer and advances the counters. It changes state, so it must run
// exactly once per transfer, with mutex_ held.
std::optional<Fault> Device::matching_fault(TransferKind kind, const std::string& tag) {
    std::optional<Fault> hit;
    for (ArmedFault& a : faults_) {
        const Fault& f = a.fault;
        if (f.kind != TransferKind::Any && f.kind != kind) continue;
        if (!f.tag.empty() && f.tag != tag) continue;
        // Only transfers that pass the kind and tag filters are counted, so index is relative to
        // those and not to all traffic.
        const std::size_t n = a.seen++;
        // With index 1 and count 2 the second and third matching transfers are hit; count 0 means
        // every one from index on. The loop goes on after a hit so that the other counters keep
        // pace, and the earliest armed fault wins.
        if (n >= f.index && (f.count == 0 || n < f.index + f.count) && !hit) hit = f;
    }
    return hit;
}

Reply Device::control(const SetupPacket& setup, ByteView out, TimePoint now) {
    std::function<void(const TransferRecord&)> hook;
    TransferRecord copy;
    // The hook and a copy of the record are handed out of the locked part and the hook is called
    // afterwards, so it can call back into this device without meeting a held mutex_.
    Reply reply = control_locked(setup, out, now, hook, copy);
    if (hook) hook(copy);
    return reply;
}

// Does the work of control with mutex_ held throughout. classify, matching_fault, answer and emit
// are called from here and rely on that lock instead of taking it themselves.
Reply Device::control_locked(const SetupPacket& setup, ByteView out, TimePoint now,
                             std::function<void(const TransferRecord&)>& hook, TransferRecord& copy) {
    std::lock_guard lock(mutex_);
    hook = hook_;
    TransferRecord rec;
    rec.setup = setup;
    rec.out.assign(out.begin(), out.end());
    rec.at = now;
    Reply reply;
    // An absent device still logs the attempt, but it is not classified, so neither kind_counts_
    // nor the fault counters move.
    if (!present_) {
        reply.status = Reply::Status::Gone;
        rec.status = reply.status;
        if (hook) copy = rec;
        log_.push_back(std::move(rec));
        return reply;
    }
    std::string tag;
    // Must come before answer, which consumes the pending flags that classify looks at. Classified
    // afterwards, a reset reply would show up as a plain GetReport.
    const TransferKind kind = classify(setup, out, tag);
    rec.kind = kind;
    rec.tag = tag;
    ++kind_counts_[kind];
    const std::optional<Fault> fault = matching_fault(kind, tag);
    // Stall, NoAnswer and Unplug skip answer entirely, so the device state stays as if the request
    // had never arrived. A stalled reset request, for example, leaves the controller unarmed,
    // though it is still counted and logged.
    if (fault && fault->action == FaultAction::Stall) {
        reply = stall();
    } else if (fault && fault->action == FaultAction::NoAnswer) {
        reply.status = Reply::Status::NoAnswer;
    } else if (fault && fault->action == FaultAction::Unplug) {
        // The device stays present for now; this only queues its departure. Transfers keep being
        // handled until the caller acts on the event with set_present(false).
        reply.status = Reply::Status::NoAnswer;
        BusEvent e;
        e.kind = BusEvent::Kind::Leave;
        e.due = now + fault->delay;
        emit(std::move(e));
    } else {
        // Late and Short let the request take full effect and alter only the reply.
        reply = answer(setup, out, now, kind);
        if (fault && fault->action == FaultAction::Late) {
            // Takes the later of the two times, so a fault cannot shorten a wait that the device
            // itself imposed, such as a running erase.
            reply.ready_at = std::max(reply.ready_at, now + fault->delay);
        }
        if (fault && fault->action == FaultAction::Short && reply.data.size() > fault->length) {
            reply.data.resize(fault->length);
        }
    }
    // Like a real transfer, the reply never exceeds the length the host asked for. This follows
    // the Short cut, so the smaller of both limits applies, and the log keeps the bytes as
    // delivered.
    if (reply.status == Reply::Status::Ok && setup.device_to_host()) {
        reply.data = truncated(std::move(reply.data), setup.length);
        rec.in = reply.data;
    }
    rec.status = reply.status;
    if (hook) copy = rec;
    log_.push_back(std::move(rec));
    return reply;
}

// Fallback for what the derived classes do not recognise. It depends on the setup packet alone and
// leaves the tag untouched.
TransferKind Device::classify(const SetupPacket& s, ByteView, std::string&) const {
    if ((s.request_type & 0x60) == 0x00) {
        if (s.request == kGetDescriptor && s.request_type == 0x80 && (s.value >> 8) == 0x03) {
            return TransferKind::StringDescriptor;
        }
        if (s.request == kGetDescriptor && s.request_type == 0x81 && s.value == 0x2200) {
            return TransferKind::ReportDescriptor;
        }
        return TransferKind::Standard;
    }
    if (is_get_report(s)) return TransferKind::GetReport;
    if (is_set_report(s)) return TransferKind::SetReport;
    return TransferKind::OtherClass;
}

Reply Device::answer(const SetupPacket& s, ByteView, TimePoint, TransferKind kind) {
    if (kind == TransferKind::Standard || kind == TransferKind::StringDescriptor ||
        kind == TransferKind::ReportDescriptor) {
        return answer_standard(s);
    }
    // The plain device knows no class requests; derived classes answer those before delegating
    // here.
    return stall();
}

Reply Device::answer_standard(const SetupPacket& s) const {
    if (s.request == kGetDescriptor && s.request_type == 0x80) {
        const std::uint8_t type = static_cast<std::uint8_t>(s.value >> 8);
        const std::uint8_t index = static_cast<std::uint8_t>(s.value & 0xff);
        if (type == 0x01) return ok(Bytes(descriptors().begin(), descriptors().begin() + 18));
        if (type == 0x02) {
            const Bytes all = descriptors();
            return ok(Bytes(all.begin() + 18, all.end()));
        }
        if (type == 0x03) {
            // Stalls every string request, including the language list at index 0, while the
            // device descriptor still announces the string indexes.
            if (config_.strings_unreadable) return stall();
            // Index 0 is the list of languages, here the single entry 0x0409, US English.
            if (index == 0) return ok(Bytes{4, 0x03, 0x09, 0x04});
            const std::optional<std::string>* text = nullptr;
            if (index == 1) text = &config_.manufacturer;
            if (index == 2) text = &config_.product;
            if (index == 3) text = &config_.serial;
            // Both an unknown index and a string left out of the configuration end in a stall.
            if (text == nullptr || !text->has_value()) return stall();
            return ok(string_descriptor(**text));
        }
        return stall();
    }
    if (s.request == kGetDescriptor && s.request_type == 0x81 && s.value == 0x2200) {
        if (!has_interface(s.index)) return stall();
        return ok(config_.report_descriptor);
    }
    // SET_CONFIGURATION, SET_INTERFACE, CLEAR_FEATURE and the like: accepted.
    if (!s.device_to_host()) return ok();
    return stall();
}

void Device::emit(BusEvent event) { events_.push_back(std::move(event)); }

// Returns 0 or an errno value in the manner of usbfs. A repeated claim by the owner succeeds,
// while a bound kernel driver or another client gives EBUSY.
int Device::claim(ClientId client, unsigned interface) {
    std::lock_guard lock(mutex_);
    if (!present_) return ENODEV;
    // Counts attempts, not successes: a claim that fails below is included, except on a device
    // that is gone.
    ++stats_.claims[interface];
    if (!has_interface(interface)) return ENOENT;
    if (config_.claim_busy) return EBUSY;
    if (driver_bound_.count(interface) != 0) return EBUSY;
    auto it = claims_.find(interface);
    if (it != claims_.end() && it->second != client) return EBUSY;
    claims_[interface] = client;
    return 0;
}

int Device::release(ClientId client, unsigned interface) {
    std::lock_guard lock(mutex_);
    if (!present_) return ENODEV;
    ++stats_.releases[interface];
    auto it = claims_.find(interface);
    // Only the client holding the claim can give it up; a second release gets EINVAL as well.
    if (it == claims_.end() || it->second != client) return EINVAL;
    claims_.erase(it);
    return 0;
}

int Device::driver_name(unsigned interface, std::string& name) const {
    std::lock_guard lock(mutex_);
    if (!present_) return ENODEV;
    // The kernel driver is looked up first, then the user-space claims. ENODATA means that nobody
    // holds the interface.
    if (driver_bound_.count(interface) != 0) {
        name = "usbhid";
        return 0;
    }
    if (claims_.count(interface) != 0) {
        name = "usbfs";
        return 0;
    }
    return ENODATA;
}

int Device::detach_kernel_driver(unsigned interface) {
    std::function<void(unsigned, bool)> listener;
    {
        std::lock_guard lock(mutex_);
        if (!present_) return ENODEV;
        if (!has_interface(interface)) return EINVAL;
        if (driver_bound_.erase(interface) == 0) return ENODATA;
        ++stats_.detaches;
        listener = driver_listener_;
    }
    // Called after the lock's scope has ended, so the listener can query the device again.
    if (listener) listener(interface, false);
    return 0;
}

int Device::attach_kernel_driver(unsigned interface) {
    std::function<void(unsigned, bool)> listener;
    {
        std::lock_guard lock(mutex_);
        if (!present_) return ENODEV;
        if (!has_interface(interface)) return EINVAL;
        // An interface claimed by any client cannot go back to the kernel driver; it has to be
        // released first.
        if (claims_.count(interface) != 0) return EBUSY;
        // Attaching a driver that is already bound succeeds, but neither the counter nor the
        // listener sees it.
        if (!driver_bound_.insert(interface).second) return 0;
        ++stats_.attaches;
        listener = driver_listener_;
    }
    if (listener) listener(interface, true);
    return 0;
}

// Checks whether a client may send a request to an interface. With no owner yet, the client
// becomes one as a side effect; that claim does not appear in stats_.claims, but it blocks others
// until release or client_closed.
int Device::check_interface_request(ClientId client, unsigned interface) {
    std::lock_guard lock(mutex_);
    if (!present_) return ENODEV;
    if (!has_interface(interface)) return ENOENT;
    if (driver_bound_.count(interface) != 0) return EBUSY;
    auto it = claims_.find(interface);
    if (it == claims_.end()) {
        claims_[interface] = client;  // usbfs claims it on the fly
        return 0;
    }
    return it->second == client ? 0 : EBUSY;
}

void Device::client_closed(ClientId client) {
    std::lock_guard lock(mutex_);
    // Drops all claims of this client at once. Kernel drivers it had detached stay detached.
    std::erase_if(claims_, [&](const auto& kv) { return kv.second == client; });
}

bool Device::kernel_driver_bound(unsigned interface) const {
    std::lock_guard lock(mutex_);
    return driver_bound_.count(interface) != 0;
}

void Device::queue_input_report(Bytes report) {
    std::function<void()> listener;
    {
        std::lock_guard lock(mutex_);
        input_.push_back(std::move(report));
        listener = input_listener_;
    }
    // Notified without the lock, so the listener can fetch the report with take_input_report
    // straight away.
    if (listener) listener();
}

// Hands out reports in the order they were queued, each one once, and returns nothing when the
// queue is empty.
std::optional<Bytes> Device::take_input_report() {
    std::lock_guard lock(mutex_);
    if (input_.empty()) return std::nullopt;
    Bytes r = std::move(input_.front());
    input_.pop_front();
    return r;
}

void Device::set_input_listener(std::function<void()> listener) {
    std::lock_guard lock(mutex_);
    input_listener_ = std::move(listener);
}

void Device::set_driver_listener(std::function<void(unsigned, bool)> listener) {
    std::lock_guard lock(mutex_);
    driver_listener_ = std::move(listener);
}

void Device::set_transfer_hook(std::function<void(const TransferRecord&)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
}

Device::Stats Device::stats() const {
    std::lock_guard lock(mutex_);
    return stats_;
}

void Device::note_open() {
    std::lock_guard lock(mutex_);
    ++stats_.opens;
}

void Device::note_close() {
    std::lock_guard lock(mutex_);
    ++stats_.closes;
}

void Device::add_fault(Fault fault) {
    std::lock_guard lock(mutex_);
    // Starts counting from zero at this moment, so index refers to matching transfers after the
    // call. Faults added earlier take precedence when several hit together.
    faults_.push_back({std::move(fault), 0});
}

void Device::clear_faults() {
    std::lock_guard lock(mutex_);
    faults_.clear();
}

std::vector<BusEvent> Device::take_bus_events() {
    std::lock_guard lock(mutex_);
    // Empties the queue, so each event is delivered once. Events come in the order they were
    // queued, not sorted by due time.
    return std::exchange(events_, {});
}

std::vector<TransferRecord> Device::transfers() const {
    std::lock_guard lock(mutex_);
    return log_;
}

// Includes transfers that a fault answered, but not those sent while the device was absent.
std::size_t Device::count(TransferKind kind) const {
    std::lock_guard lock(mutex_);
    auto it = kind_counts_.find(kind);
    return it == kind_counts_.end() ? 0 : it->second;
}

void Device::set_present(bool present) {
    std::lock_guard lock(mutex_);
    // Only the change from absent to present counts as plugging in. Setting an already present
    // device present again leaves driver bindings and the reset state alone.
    if (present && !present_) {
        // Plugged again: the kernel binds its HID driver afresh.
        if (config_.kernel_driver) {
            for (const InterfaceConfig& i : config_.interfaces) {
                if (i.cls == 3) driver_bound_.insert(i.number);
            }
        }
        arrived();
    }
    present_ = present;
    // Unplugging voids all claims, so clients must claim again after the device returns.
    if (!present) claims_.clear();
}

bool Device::present() const {
    std::lock_guard lock(mutex_);
    return present_;
}

// ---------------------------------------------------------------------------
// Controller

ControllerConfig unrelated_device_config() {
    ControllerConfig c;
    c.vendor_id = 0x046D;
    c.product_id = 0xC077;
    c.manufacturer = "Logitech";
    c.product = "USB Optical Mouse";
    c.serial.reset();
    c.interfaces = {InterfaceConfig{0, 0, 3, 1, 2, 1}};
    c.hidraw = false;
    return c;
}

// The base class takes its copy of the configuration before the original is moved into cc_. The
// two are separate from then on: set_monitor changes only cc_, while descriptors and interfaces
// come from the base copy.
Controller::Controller(ControllerConfig config) : Device(config), cc_(std::move(config)) {}

void Controller::set_monitor_words(const MonitorWords& words) {
    std::lock_guard lock(mutex_);
    cc_.monitor.words = words;
}

void Controller::set_monitor(const MonitorConfig& monitor) {
    std::lock_guard lock(mutex_);
    cc_.monitor = monitor;
}

MonitorConfig Controller::monitor() const {
    std::lock_guard lock(mutex_);
    return cc_.monitor;
}

std::shared_ptr<BootLoader> Controller::boot_loader() const {
    std::lock_guard lock(mutex_);
    return boot_;
}

std::vector<std::shared_ptr<BootLoader>> Controller::boot_loaders() const {
    std::lock_guard lock(mutex_);
    return boots_;
}

// Called by set_present with mutex_ held. Only the three flags are cleared; reset_requests_,
// last_reports_ and the list of boot loaders carry on across the reboot.
void Controller::arrived() {
    // Back in normal mode (after a reboot): a new reset starts afresh.
    reset_done_ = false;
    reset_armed_ = false;
    monitor_armed_ = false;
}

std::optional<Bytes> Controller::last_report(std::uint8_t type) const {
    std::lock_guard lock(mutex_);
    auto it = last_reports_.find(type);
    if (it == last_reports_.end()) return std::nullopt;
    return it->second;
}

std::size_t Controller::reset_requests() const {
    std::lock_guard lock(mutex_);
    return reset_requests_;
}

// The special kinds are tested before the general ones, since a reset request is also a valid
// SetReport. Two of them depend on state: a feature or input read counts as a reply only while the
// matching request has armed it.
TransferKind Controller::classify(const SetupPacket& s, ByteView out, std::string& tag) const {
    if (is_set_report(s) && report_type(s) == kFeature && !out.empty() && out[0] == 0xAA) {
        return TransferKind::ResetRequest;
    }
    if (is_get_report(s) && report_type(s) == kFeature && reset_armed_) return TransferKind::ResetReply;
    if (is_set_report(s) && report_type(s) == kOutput && out.size() >= 5 && out[0] == 0xA5 && out[1] == 0x5A &&
        out[2] == 0xF8 && out[3] == 0x00 && out[4] == 0x16) {
        return TransferKind::MonitorRequest;
    }
    if (is_get_report(s) && report_type(s) == kInput && monitor_armed_) return TransferKind::MonitorReply;
    return Device::classify(s, out, tag);
}

Reply Controller::answer(const SetupPacket& s, ByteView out, TimePoint now, TransferKind kind) {
    // The low byte of the index field names the interface; class requests to one that the device
    // lacks are stalled before any state changes.
    if (is_class_interface_request(s) && !has_interface(s.index & 0xff)) return stall();
    switch (kind) {
        case TransferKind::ResetRequest: {
            ++reset_requests_;
            last_reports_[kFeature].assign(out.begin(), out.end());
            // The request is counted and stored even when it has no effect. After the first
            // effective one, reset_done_ suppresses repeats until arrived clears it, so one reboot
            // cannot queue two departures or two boot loaders.
            if (!cc_.reset.respond || reset_done_) return ok();
            reset_armed_ = true;
            reset_done_ = true;
            BusEvent leave;
            leave.kind = BusEvent::Kind::Leave;
            leave.due = now + cc_.reset.leave_after;
            emit(std::move(leave));
            if (cc_.reset.reappear != Reappear::Never) {
                boot_ = std::make_shared<BootLoader>(cc_.reset.boot ? *cc_.reset.boot : BootLoaderConfig{});
                // The boot loader gets only a weak reference back. This controller owns it through
                // boot_ and boots_, and a shared pointer in the other direction would keep both
                // alive for good.
                boot_->set_origin(weak_from_this());
                boots_.push_back(boot_);
                BusEvent appear;
                appear.kind = BusEvent::Kind::Appear;
                // Both delays are counted from the request: with leave_after 100 and appear_after
                // 400 the controller leaves at 100 and the boot loader appears at 500.
                appear.due = now + cc_.reset.leave_after + cc_.reset.appear_after;
                appear.device = boot_;
                appear.where = cc_.reset.reappear;
                appear.address = cc_.reset.address;
                emit(std::move(appear));
            }
            return ok();
        }
        case TransferKind::ResetReply: {
            // One request yields one reply; the next feature read is an ordinary GetReport again.
            reset_armed_ = false;
            Bytes reply(s.length, 0);
            // A requested length of zero leaves no byte to write, hence the check.
            if (!reply.empty() && cc_.reset.ack) reply[0] = 0x55;
            return ok(std::move(reply));
        }
        case TransferKind::MonitorRequest:
            last_reports_[kOutput].assign(out.begin(), out.end());
            monitor_armed_ = true;
            return ok();
        case TransferKind::MonitorReply: {
            monitor_armed_ = false;
            const MonitorConfig& m = cc_.monitor;
            // The buffer holds at least 36 bytes while it is filled: three header bytes, seven
            // levels at offsets 4 to 31 and the gate at 32 to 35. Only then is it cut to
            // reply_length, which lets a short reply be configured without writing past the end.
            Bytes reply(std::max<std::size_t>(m.reply_length, 36), 0);
            reply[0] = m.header[0];
            reply[1] = m.header[1];
            reply[2] = m.header[2];
            for (std::size_t i = 0; i < 7; ++i) put_u32(reply, 4 + 4 * i, m.words.levels[i]);
            put_u32(reply, 32, static_cast<std::uint32_t>(m.words.gate));
            reply.resize(m.reply_length);
            return ok(std::move(reply));
        }
        case TransferKind::SetReport:
            last_reports_[report_type(s)].assign(out.begin(), out.end());
            return ok();
        case TransferKind::GetReport: {
            const std::uint8_t type = report_type(s);
            if (type == kFeature) {
                // A configured report comes first, then whatever was last written as a feature
                // report, reset requests included, and finally 64 zeros.
                if (cc_.feature_report) return ok(*cc_.feature_report);
                auto it = last_reports_.find(kFeature);
                if (it != last_reports_.end()) return ok(it->second);
                return ok(Bytes(64, 0));
            }
            if (type == kInput) return ok(cc_.input_report.value_or(Bytes(64, 0)));
            return stall();
        }
        default:
            return Device::answer(s, out, now, kind);
    }
}

// ---------------------------------------------------------------------------
// Boot loader

BootLoaderConfig::BootLoaderConfig() {
    vendor_id = 0x0000;
    product_id = 0x2244;
    manufacturer = "Arvello";
    product = "Arvello USB Boot";
    serial.reset();
    interfaces = {InterfaceConfig{0, 0, 3, 0, 0, 0}};
    hidraw = false;
}

// Rebuilds the image from the chunks in arrival order. The chunk at offset 0 is sent last, so with
// three chunks the arrivals go to 4096, 8192 and 0; a single chunk goes to 0. The position depends
// on how many chunks have arrived, so the image is right only when the section is complete.
Bytes SectionRecord::flash() const {
    const std::size_t n = chunks.size();
    Bytes out(n * kChunkSize, 0);
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t index = (k + 1) % n;  // arrivals 1, 2, ..., n - 1, 0
        std::copy(chunks[k].begin(), chunks[k].end(), out.begin() + static_cast<std::ptrdiff_t>(index * kChunkSize));
    }
    // Cuts the padding of the last chunk when the header gave a size: 5000 bytes arrive as two
    // chunks, 8192 bytes, and 5000 remain. Missing data is not filled up.
    if (size && *size < out.size()) out.resize(*size);
    return out;
}

BootLoader::BootLoader(BootLoaderConfig config) : Device(config), bc_(std::move(config)) {}

BootLoaderState BootLoader::state() const {
    std::lock_guard lock(mutex_);
    // Works on a copy, so adding the section still being received does not close it or disturb the
    // transfer.
    BootLoaderState s = st_;
    if (open_) {
        s.sections.push_back(*open_);
        // A section still receiving counts as written once all its bytes came.
        if (open_->size && open_->chunks.size() * kChunkSize >= *open_->size) s.flash[open_->label] = open_->flash();
    }
    return s;
}

std::size_t BootLoader::frame_count(std::string_view tag) const {
    std::lock_guard lock(mutex_);
    auto it = st_.frame_counts.find(std::string(tag));
    return it == st_.frame_counts.end() ? 0 : it->second;
}

void BootLoader::set_origin(std::weak_ptr<Device> controller) {
    std::lock_guard lock(mutex_);
    origin_ = std::move(controller);
}

void BootLoader::set_flags(std::vector<std::array<std::uint8_t, 4>> flags) {
    std::lock_guard lock(mutex_);
    bc_.flags = std::move(flags);
    // Starts again at the first entry, so the next flag query sees the new list from its
    // beginning.
    flag_index_ = 0;
}

TransferKind BootLoader::classify(const SetupPacket& s, ByteView out, std::string& tag) const {
    if (is_set_report(s) && report_type(s) == kOutput) {
        // Within a chunk a report is always data, even if its bytes happen to look like a frame
        // header. Frames are recognised only between chunks.
        const bool mid_chunk = open_ && chunk_reports_ > 0;
        if (!mid_chunk) {
            tag = frame_tag_of(out);
            if (!tag.empty()) return TransferKind::Frame;
        }
        // While an acknowledgement is waiting to be read, further data does not join the section.
        // It falls through to SetReport and is counted as stray.
        if (open_ && !ack_due_) return TransferKind::ChunkReport;
        return TransferKind::SetReport;
    }
    if (is_get_report(s) && report_type(s) == kInput) {
        if (flag_reply_due_) return TransferKind::FlagReply;
        if (ack_due_) return TransferKind::AckRead;
    }
    return Device::classify(s, out, tag);
}

// Files the open section away, complete or not, and resets the reception state. Reports of an
// unfinished chunk are noted in partial_reports but their bytes are dropped. A later section with
// the same label replaces the flash entry, while sections keeps both.
void BootLoader::close_section() {
    if (!open_) return;
    if (chunk_reports_ > 0) open_->partial_reports = chunk_reports_;
    st_.flash[open_->label] = open_->flash();
    // Moves the record out, so the label and the image must be taken from it before this line. The
    // optional still holds the moved-from value afterwards and needs the reset.
    st_.sections.push_back(std::move(*open_));
    open_.reset();
    chunk_.clear();
    chunk_reports_ = 0;
    ack_due_ = false;
}

// Delays a reply until the running erase is over. With erase_until_ at 1200, a transfer at 1050 is
// counted and ready at 1200, while one at 1200 passes unchanged.
Reply BootLoader::busy(Reply reply, TimePoint now) {
    if (now < erase_until_) {
        ++st_.transfers_during_erase;
        reply.ready_at = std::max(reply.ready_at, erase_until_);
    }
    return reply;
}

Reply BootLoader::answer(const SetupPacket& s, ByteView out, TimePoint now, TransferKind kind) {
    if (is_class_interface_request(s) && !has_interface(s.index & 0xff)) return stall();
    switch (kind) {
        case TransferKind::Frame: {
            // Evaluated before this frame sets a new erase_until_, so a section header waits for
            // an earlier erase but not for the one it starts itself.
            Reply reply = busy(ok(), now);
            std::string tag = frame_tag_of(out);
            close_section();
            st_.frames.push_back({tag, Bytes(out.begin(), out.end())});
            ++st_.frame_counts[tag];
            // Any new frame cancels a flag reply that was not fetched; only a "cxxx" frame asks
            // for one again.
            flag_reply_due_ = false;
            if (tag == "cxxx") {
                flag_reply_due_ = true;
            } else if (tag == "upinfo") {
                st_.finished = true;
                if (bc_.reboot_after_upinfo) {
                    BusEvent e;
                    e.kind = BusEvent::Kind::Leave;
                    e.due = now + bc_.reboot_delay;
                    emit(std::move(e));
                    // If the controller no longer exists, the weak reference yields null and
                    // nothing returns. The return delay is counted from the reboot, not from this
                    // frame.
                    if (auto controller = origin_.lock(); controller && bc_.controller_returns) {
                        BusEvent back;
                        back.kind = BusEvent::Kind::Appear;
                        back.due = now + bc_.reboot_delay + *bc_.controller_returns;
                        back.device = std::move(controller);
                        back.where = Reappear::NewAddress;
                        emit(std::move(back));
                    }
                }
            } else {
                // Every other tag opens a section, and the reports that follow are collected into
                // it.
                SectionRecord sec;
                sec.label = section_label(tag);
                sec.tag = tag;
                sec.header.assign(out.begin(), out.end());
                Millis erase{0};
                if (tag == "constdat" || tag == "cnfgdat") {
                    // Only these two headers are read for a size, at byte 8, and an address, at
                    // byte 12. Other sections have no size, so their image is never trimmed and
                    // state() shows it in flash only after they are closed.
                    sec.size = get_u32(out, 8);
                    sec.address = get_u32(out, 12);
                    erase = erase_time_for_size(*sec.size);
                } else if (tag == "bootdat") {
                    erase = Millis(200);
                } else {
                    erase = bc_.code_erase;
                }
                // A configured erase time overrides the values for all sections, zero included.
                if (bc_.erase_time) erase = *bc_.erase_time;
                erase_until_ = now + erase;
                open_ = std::move(sec);
            }
            return reply;
        }
        case TransferKind::ChunkReport: {
            Reply reply = busy(ok(), now);
            Bytes report(out.begin(), out.end());
            // Short reports are padded with zeros and long ones cut, so 16 reports always make
            // exactly 4096 bytes.
            report.resize(kFrameSize, 0);
            chunk_.insert(chunk_.end(), report.begin(), report.end());
            if (++chunk_reports_ == kReportsPerChunk) {
                open_->chunks.push_back(std::exchange(chunk_, {}));
                chunk_reports_ = 0;
                // From here the host has to read the acknowledgement before the next data report
                // is accepted.
                ack_due_ = true;
            }
            return reply;
        }
        case TransferKind::FlagReply: {
            flag_reply_due_ = false;
            ++st_.flag_queries;
            std::array<std::uint8_t, 4> flags{0x55, 0x55, 0x55, 0x55};
            if (!bc_.flags.empty()) {
                // Walks through the configured answers and then repeats the last one: with two
                // entries, the queries get the first, the second, the second and so on.
                flags = bc_.flags[std::min(flag_index_, bc_.flags.size() - 1)];
                ++flag_index_;
            }
            // Room for at least 12 bytes, the tag at 0 and the flags at 8 to 11, before the cut to
            // the configured length.
            Bytes reply(std::max<std::size_t>(bc_.flag_reply_length, 12), 0);
            std::memcpy(reply.data(), "cxxx", 4);
            std::copy(flags.begin(), flags.end(), reply.begin() + 8);
            reply.resize(bc_.flag_reply_length);
            return busy(ok(std::move(reply)), now);
        }
        case TransferKind::AckRead: {
            ack_due_ = false;
            // The open section and its chunk exist here: ack_due_ is set only after a chunk was
            // stored, and close_section clears it together with open_.
            ++open_->acks;
            const std::size_t in_section = open_->chunks.size() - 1;
            // Runs on across sections. If the first section had three chunks, the first chunk of
            // the second has in_section 0 and overall 3.
            const std::size_t overall = chunks_total_++;
            std::uint8_t value = 0x55;
            std::size_t length = 256;
            for (const AckFault& f : bc_.ack_faults) {
                // A fault without a section counts chunks over the whole session; one with a
                // section compares the label, such as "Code", not the frame tag. The first match
                // in the list wins.
                const bool hit = f.section.empty() ? f.chunk == overall : (f.section == open_->label && f.chunk == in_section);
                if (hit) {
                    value = f.value;
                    length = f.length;
                    break;
                }
            }
            // At least 9 bytes, so that the value at offset 8 can be written even when the fault
            // asks for a shorter reply.
            Bytes reply(std::max<std::size_t>(length, 9), 0);
            std::memcpy(reply.data(), "ack", 3);
            reply[8] = value;
            reply.resize(length);
            return busy(ok(std::move(reply)), now);
        }
        case TransferKind::SetReport:
            // Reached by output reports that are neither a frame nor expected data, and by other
            // report types. They are accepted and leave the section unchanged.
            ++st_.stray_reports;
            return busy(ok(), now);
        case TransferKind::GetReport:
            // Nothing pending: an idle report of zeros.
            if (report_type(s) == kInput || report_type(s) == kFeature) return busy(ok(Bytes(256, 0)), now);
            return stall();
        default:
            return Device::answer(s, out, now, kind);
    }
}

}  // namespace tonvexa::emu
