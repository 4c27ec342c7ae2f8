// The hidraw transport: /dev/hidrawN for hidapi's hidraw back end, answered
// the way the kernel's hidraw and usbhid drivers do it.
//
// - The node is a pseudo-terminal of our own (umockdev 0.17 does not fake
//   fstat(), and hidapi looks the device up by the node's real device
//   number), so the sysfs records carry that pty's major:minor.
// - poll() on it only wakes on pty data: one token byte is written to the
//   master per queued input report; read() consumes the token on the client
//   side and hands out the report.
// - Feature / input / output report ioctls become GET_REPORT / SET_REPORT
//   control transfers to the model, with usbhid's handling of report ID 0
//   (byte 0 is the ID, and not sent on the wire).
// - A transfer the model does not answer fails with ETIMEDOUT after the
//   device's hidraw_timeout (the kernel's 5000 ms by default); a late one
//   completes late. Nothing blocks umockdev's
//   worker thread: the completion is scheduled on the testbed's timer.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <pty.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <linux/hidraw.h>
#include <linux/ioctl.h>

#include "common/text.hpp"
#include "emulator/bus.hpp"

namespace tonvexa::emu {

namespace {

using Data = GRef<UMockdevIoctlData>;

constexpr std::size_t kMaxReport = 16384;

// Completes `client`'s call at `due` (now when it has passed), keeping the
// client alive until then.
void complete_at(Slot& slot, UMockdevIoctlClient* client, TimePoint due, long result, int error) {
    if (Clock::now() >= due) {
        umockdev_ioctl_client_complete(client, result, error);
        return;
    }
    g_object_ref(client);
    slot.bed->schedule(due, [client, result, error] {
        umockdev_ioctl_client_complete(client, result, error);
        g_object_unref(client);
    });
}

int errno_of(Reply::Status status) {
    switch (status) {
        case Reply::Status::Ok: return 0;
        case Reply::Status::Stall: return EPIPE;
        case Reply::Status::Gone: return ENODEV;
        case Reply::Status::NoAnswer: return ETIMEDOUT;
    }
    return EIO;
}

// One report request through usbhid: type 1..3, `buf` as hidraw passes it
// (byte 0 = report ID). Completes the client's call.
void report_request(Slot& slot, UMockdevIoctlClient* client, UMockdevIoctlData* data, std::uint8_t type,
                    bool get) {
    const std::size_t len = static_cast<std::size_t>(data->data_len);
    if (len == 0 || len > kMaxReport) return umockdev_ioctl_client_complete(client, -1, EINVAL);
    const std::uint8_t id = data->data[0];
    // usbhid: an unnumbered report (ID 0) travels without its ID byte.
    const std::size_t skip = id == 0 ? 1 : 0;
    SetupPacket setup;
    setup.request_type = get ? 0xA1 : 0x21;
    setup.request = get ? 0x01 : 0x09;
    setup.value = static_cast<std::uint16_t>((type << 8) | id);
    setup.index = static_cast<std::uint16_t>(slot.hid_interface);
    setup.length = static_cast<std::uint16_t>(len - skip);
    const TimePoint now = Clock::now();
    ByteView out;
    if (!get) out = ByteView(data->data + skip, len - skip);
    Reply r = slot.device->control(setup, out, now);
    slot.bed->pump(slot);
    if (r.status == Reply::Status::NoAnswer) return complete_at(slot, client, now + slot.device->config().hidraw_timeout, -1, ETIMEDOUT);
    if (r.status != Reply::Status::Ok) return complete_at(slot, client, r.ready_at, -1, errno_of(r.status));
    long result = static_cast<long>(len);
    if (get) {
        const std::size_t n = std::min(r.data.size(), len - skip);
        if (n > 0) umockdev_ioctl_data_update(data, skip, r.data.data(), static_cast<gint>(n));
        result = static_cast<long>(n + skip);
    }
    complete_at(slot, client, r.ready_at, result, 0);
}

void text_reply(UMockdevIoctlClient* client, UMockdevIoctlData* data, const std::string& text) {
    const std::size_t room = static_cast<std::size_t>(data->data_len);
    std::string t = text.substr(0, room > 0 ? room - 1 : 0);
    Bytes bytes(t.begin(), t.end());
    bytes.push_back(0);
    if (room > 0) umockdev_ioctl_data_update(data, 0, bytes.data(), static_cast<gint>(bytes.size()));
    umockdev_ioctl_client_complete(client, static_cast<long>(bytes.size()), 0);
}

std::string hid_name(const Device& d) {
    std::string name = d.manufacturer_text();
    if (!d.product_text().empty()) name += (name.empty() ? "" : " ") + d.product_text();
    return name;
}

gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    HidrawNode& node = *static_cast<HidrawNode*>(user);
    Slot& slot = *node.slot;
    if (!node.present()) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return TRUE;
    }
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    const unsigned nr = _IOC_NR(request);
    const std::size_t size = _IOC_SIZE(request);
    if (_IOC_TYPE(request) != 'H') {
        umockdev_ioctl_client_complete(client, -1, ENOTTY);
        return TRUE;
    }
    const Device& d = *slot.device;
    Data data(umockdev_ioctl_data_resolve(arg, 0, size, nullptr));
    if (!data && size > 0) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return TRUE;
    }
    switch (nr) {
        case 0x01: {  // HIDIOCGRDESCSIZE
            const int n = static_cast<int>(std::min<std::size_t>(d.config().report_descriptor.size(), HID_MAX_DESCRIPTOR_SIZE));
            umockdev_ioctl_data_update(data.get(), 0, reinterpret_cast<guint8*>(const_cast<int*>(&n)), sizeof(n));
            umockdev_ioctl_client_complete(client, 0, 0);
            return TRUE;
        }
        case 0x02: {  // HIDIOCGRDESC
            auto* rd = reinterpret_cast<hidraw_report_descriptor*>(data->data);
            const Bytes& desc = d.config().report_descriptor;
            if (rd->size > HID_MAX_DESCRIPTOR_SIZE || rd->size > desc.size()) {
                umockdev_ioctl_client_complete(client, -1, EINVAL);
                return TRUE;
            }
            if (rd->size > 0) {
                umockdev_ioctl_data_update(data.get(), offsetof(hidraw_report_descriptor, value),
                                           const_cast<guint8*>(desc.data()), static_cast<gint>(rd->size));
            }
            umockdev_ioctl_client_complete(client, 0, 0);
            return TRUE;
        }
        case 0x03: {  // HIDIOCGRAWINFO
            hidraw_devinfo info{};
            info.bustype = 3;  // BUS_USB
            info.vendor = static_cast<__s16>(d.vendor_id());
            info.product = static_cast<__s16>(d.product_id());
            umockdev_ioctl_data_update(data.get(), 0, reinterpret_cast<guint8*>(&info), sizeof(info));
            umockdev_ioctl_client_complete(client, 0, 0);
            return TRUE;
        }
        case 0x04:  // HIDIOCGRAWNAME
            text_reply(client, data.get(), hid_name(d));
            return TRUE;
        case 0x05:  // HIDIOCGRAWPHYS
            text_reply(client, data.get(), format("usb-0000:00:14.0-{}/input{}", slot.port, slot.hid_interface));
            return TRUE;
        case 0x08:  // HIDIOCGRAWUNIQ
            text_reply(client, data.get(), d.serial_text());
            return TRUE;
        case 0x06: report_request(slot, client, data.get(), 3, false); return TRUE;  // HIDIOCSFEATURE
        case 0x07: report_request(slot, client, data.get(), 3, true); return TRUE;   // HIDIOCGFEATURE
        case 0x09: report_request(slot, client, data.get(), 1, false); return TRUE;  // HIDIOCSINPUT
        case 0x0A: report_request(slot, client, data.get(), 1, true); return TRUE;   // HIDIOCGINPUT
        case 0x0B: report_request(slot, client, data.get(), 2, false); return TRUE;  // HIDIOCSOUTPUT
        case 0x0C: report_request(slot, client, data.get(), 2, true); return TRUE;   // HIDIOCGOUTPUT
        default:
            umockdev_ioctl_client_complete(client, -1, ENOTTY);
            return TRUE;
    }
}

gboolean on_write(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    HidrawNode& node = *static_cast<HidrawNode*>(user);
    Slot& slot = *node.slot;
    if (!node.present()) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return TRUE;
    }
    // write(): an output report, byte 0 the report ID.
    report_request(slot, client, umockdev_ioctl_client_get_arg(client), 2, false);
    return TRUE;
}

gboolean on_read(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    HidrawNode& node = *static_cast<HidrawNode*>(user);
    Slot& slot = *node.slot;
    if (!node.present()) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return TRUE;
    }
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    std::optional<Bytes> report = slot.device->take_input_report();
    if (!report) {
        umockdev_ioctl_client_complete(client, -1, EAGAIN);
        return TRUE;
    }
    // Take the report's token byte off the pty on the client's side. The
    // read may take the tokens of later reports too: put those back so that
    // poll() keeps waking for them.
    int error = 0;
    const gint taken = umockdev_ioctl_client_execute(client, &error, nullptr);
    if (taken > 1 && node.pty_master >= 0) {
        const std::string tokens(static_cast<std::size_t>(taken - 1), '\0');
        [[maybe_unused]] const ssize_t n = ::write(node.pty_master, tokens.data(), tokens.size());
    }
    const std::size_t n = std::min(report->size(), static_cast<std::size_t>(arg->data_len));
    if (n > 0) umockdev_ioctl_data_update(arg, 0, report->data(), static_cast<gint>(n));
    umockdev_ioctl_client_complete(client, static_cast<long>(n), 0);
    return TRUE;
}

void on_client(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    note_client(*static_cast<HidrawNode*>(user)->slot, client, false);
}

void write_token(int fd) {
    const char token = 0;
    [[maybe_unused]] const ssize_t n = ::write(fd, &token, 1);
}

const InterfaceConfig* hid_interface_of(const Device& d) {
    for (const InterfaceConfig& i : d.config().interfaces) {
        if (i.cls == 3) return &i;
    }
    return nullptr;
}

}  // namespace

HidrawNode* Slot::hidraw() const {
    if (hidraw_nodes.empty() || hidraw_nodes.back()->gone) return nullptr;
    return hidraw_nodes.back().get();
}

void connect_hidraw_handler(HidrawNode& node) {
    node.base = GRef<UMockdevIoctlBase>(umockdev_ioctl_base_new());
    g_signal_connect(node.base.get(), "handle-ioctl", G_CALLBACK(on_ioctl), &node);
    g_signal_connect(node.base.get(), "handle-read", G_CALLBACK(on_read), &node);
    g_signal_connect(node.base.get(), "handle-write", G_CALLBACK(on_write), &node);
    g_signal_connect(node.base.get(), "client-connected", G_CALLBACK(on_client), &node);
}

void hidraw_notify(HidrawNode& node) {
    if (node.pty_master >= 0 && node.present()) write_token(node.pty_master);
}

void Testbed::Impl::add_hid_interface(Slot& slot) {
    const Device& d = *slot.device;
    const InterfaceConfig* hid = hid_interface_of(d);
    if (hid == nullptr || !slot.hid_intf_syspath.empty()) return;
    const std::string intf = format("{}/{}-{}:1.{}", slot.syspath.substr(4), slot.where.bus, slot.port, hid->number);
    std::string r;
    r += "P: " + intf + "\n";
    r += "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nE: DRIVER=usbhid\n";
    r += format("E: INTERFACE={}/{}/{}\n", hid->cls, hid->subclass, hid->protocol);
    r += format("E: PRODUCT={:x}/{:x}/{:x}\n", d.vendor_id(), d.product_id(), d.config().bcd_device);
    r += format("A: bInterfaceNumber={:02x}\\n\n", hid->number);
    r += format("A: bAlternateSetting={:2}\\n\n", hid->alternate);
    r += format("A: bInterfaceClass={:02x}\\n\n", hid->cls);
    r += format("A: bInterfaceSubClass={:02x}\\n\n", hid->subclass);
    r += format("A: bInterfaceProtocol={:02x}\\n\n", hid->protocol);
    r += format("A: bNumEndpoints={:02x}\\n\n", hid->endpoints);
    add_record(bed, r);
    slot.hid_intf_syspath = "/sys" + intf;
}

void Testbed::Impl::remove_hid_interface(Slot& slot) {
    if (slot.hid_intf_syspath.empty()) return;
    umockdev_testbed_uevent(bed, slot.hid_intf_syspath.c_str(), "remove");
    umockdev_testbed_remove_device(bed, slot.hid_intf_syspath.c_str());
    slot.hid_intf_syspath.clear();
}

void Testbed::Impl::add_hidraw(Slot& slot) {
    const Device& d = *slot.device;
    const InterfaceConfig* hid = hid_interface_of(d);
    if (hid == nullptr || slot.hidraw() != nullptr) return;
    add_hid_interface(slot);
    slot.hidraw_nodes.push_back(std::make_unique<HidrawNode>());
    HidrawNode& hn = *slot.hidraw_nodes.back();
    hn.slot = &slot;

    int master = -1;
    int slave = -1;
    char name[256] = {};
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        throw std::runtime_error("emulator: cannot open a pty for the hidraw node");
    }
    // A command that tonvexa-emulate starts must not inherit the master.
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    termios tio{};
    if (tcgetattr(master, &tio) == 0) {
        cfmakeraw(&tio);
        tcsetattr(master, TCSANOW, &tio);
    }
    struct stat st{};
    ::fstat(slave, &st);
    ::close(slave);
    hn.pty_master = master;
    hn.pty_slave = name;
    const unsigned major_nr = major(st.st_rdev);
    const unsigned minor_nr = minor(st.st_rdev);

    // The kernel numbers hid devices on, and takes the lowest free hidraw
    // minor; our nodes are never reused, so every node gets a new number.
    const unsigned n = next_hidraw++;
    hn.node = format("/dev/hidraw{}", n);
    const std::string intf = slot.hid_intf_syspath.substr(4);  // without "/sys"
    const std::string hiddev = format("{}/0003:{:04X}:{:04X}.{:04X}", intf, d.vendor_id(), d.product_id(), n + 1);
    const std::string raw = format("{}/hidraw/hidraw{}", hiddev, n);

    std::string r;
    r += "P: " + hiddev + "\n";
    r += "E: SUBSYSTEM=hid\nE: DRIVER=hid-generic\n";
    r += format("E: HID_ID=0003:{:08X}:{:08X}\n", d.vendor_id(), d.product_id());
    r += "E: HID_NAME=" + hid_name(d) + "\n";
    r += format("E: HID_PHYS=usb-0000:00:14.0-{}/input{}\n", slot.port, hid->number);
    r += "E: HID_UNIQ=" + d.serial_text() + "\n";
    r += format("E: MODALIAS=hid:b0003g0001v{:08X}p{:08X}\n", d.vendor_id(), d.product_id());
    r += "H: report_descriptor=" + hex_upper(d.config().report_descriptor) + "\n";
    add_record(bed, r);

    connect_hidraw_handler(hn);
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(bed, hn.node.c_str(), hn.base.get(), &error)) {
        std::string text = error != nullptr ? error->message : "unknown error";
        if (error != nullptr) g_error_free(error);
        throw std::runtime_error("emulator: cannot attach the hidraw handler: " + text);
    }
    // The node: a link to our pty, made before the record announces it.
    const std::filesystem::path node = std::filesystem::path(root) / "dev" / format("hidraw{}", n);
    std::filesystem::create_directories(node.parent_path());
    std::error_code ec;
    std::filesystem::remove(node, ec);
    std::filesystem::create_symlink(hn.pty_slave, node);
    if (d.config().open_errno != 0) deny_open(root, hn.node, d.config().open_errno);

    r.clear();
    r += "P: " + raw + "\n";
    r += "E: SUBSYSTEM=hidraw\n";
    r += format("E: DEVNAME={}\n", hn.node);
    r += format("E: MAJOR={}\nE: MINOR={}\n", major_nr, minor_nr);
    r += format("A: dev={}:{}\\n\n", major_nr, minor_nr);
    // hidapi reads hidrawN/device/uevent and .../report_descriptor.
    r += "L: device=../../\n";
    add_record(bed, r);

    hn.syspaths = {"/sys" + raw, "/sys" + hiddev};
    HidrawNode* current = &hn;
    slot.device->set_input_listener([current] { hidraw_notify(*current); });
}

void Testbed::Impl::remove_hidraw(Slot& slot) {
    HidrawNode* hn = slot.hidraw();
    if (hn == nullptr) return;
    slot.device->set_input_listener(nullptr);
    hn->gone = true;
    // Wake a reader blocked in poll(): its read() then fails with ENODEV.
    if (hn->pty_master >= 0) write_token(hn->pty_master);
    for (const std::string& p : hn->syspaths) {
        umockdev_testbed_uevent(bed, p.c_str(), "remove");
        umockdev_testbed_remove_device(bed, p.c_str());
    }
    umockdev_testbed_detach_ioctl(bed, hn->node.c_str(), nullptr);
    std::error_code ec;
    std::filesystem::remove(std::filesystem::path(root) / hn->node.substr(1), ec);
    allow_open(root, hn->node);
}

}  // namespace tonvexa::emu
