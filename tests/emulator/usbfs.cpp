// The usbfs transport: answers the ioctls that libusb's Linux back end sends
// to /dev/bus/usb/BBB/DDD. Control URBs go to the model at submission; the
// answer is handed back when libusb reaps the URB at or after its due time.
// Interrupt IN URBs stay in flight until cancelled; interrupt OUT data reach
// the model as a SET_REPORT output.
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>

#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>

#include "emulator/bus.hpp"

namespace tonvexa::emu {

namespace {

using Data = GRef<UMockdevIoctlData>;

// Follows the pointer stored at `offset` in `parent` to `len` bytes of the client's memory and
// returns a local copy of them, or null when that memory cannot be read. The GRef owns the result.
Data resolve(UMockdevIoctlData* parent, std::size_t offset, std::size_t len) {
    return Data(umockdev_ioctl_data_resolve(parent, offset, len, nullptr));
}

// Copies the raw bytes of `value`, so T has to be a plain struct or number. The const_cast is
// there because the C function takes a non-const pointer; it only reads from it.
template <class T>
void write_back(UMockdevIoctlData* data, std::size_t offset, const T& value) {
    umockdev_ioctl_data_update(data, offset, reinterpret_cast<guint8*>(const_cast<T*>(&value)), sizeof(T));
}

// The client object's address serves as its id. That is unique because note_client holds a
// reference until reap_closed_clients has cleared everything stored under the id, so the address
// cannot be reused before.
ClientId id_of(UMockdevIoctlClient* client) { return reinterpret_cast<ClientId>(client); }

// `error` is a positive errno or 0; the client sees the usual -1 with errno set, or 0.
void finish(UMockdevIoctlClient* client, int error) {
    umockdev_ioctl_client_complete(client, error == 0 ? 0 : -1, error);
}

// URB status fields carry negative errno values, unlike finish(), which takes positive ones.
int status_of(const Reply& r) {
    switch (r.status) {
        case Reply::Status::Ok: return 0;
        case Reply::Status::Stall: return -EPIPE;
        case Reply::Status::Gone: return -ENODEV;
        case Reply::Status::NoAnswer: return -ETIMEDOUT;
    }
    return -EIO;
}

// USB setup fields are little-endian: bytes 0x34 0x12 give 0x1234.
std::uint16_t le16(const guint8* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// Success here means only that the URB was queued. A stall or a missing answer is part of the
// reply and reaches the client through reap(); errors returned directly are for malformed
// requests, refused interfaces and a device that has left.
void submit(Slot& slot, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    Data urb_data = resolve(arg, 0, sizeof(usbdevfs_urb));
    if (!urb_data) return finish(client, EFAULT);
    auto* urb = reinterpret_cast<usbdevfs_urb*>(urb_data->data);
    const std::size_t length = urb->buffer_length > 0 ? static_cast<std::size_t>(urb->buffer_length) : 0;
    Data buffer = resolve(urb_data.get(), offsetof(usbdevfs_urb, buffer), length);
    if (slot.gone) return finish(client, ENODEV);

    Urb u;
    u.client = id_of(client);
    // The URB's address in the client's memory, by which discard() finds it again.
    u.client_addr = urb_data->client_addr;
    const TimePoint now = Clock::now();

    if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
        if (!buffer || length < 8) return finish(client, EINVAL);
        const guint8* b = buffer->data;
        SetupPacket setup{b[0], b[1], le16(b + 2), le16(b + 4), le16(b + 6)};
        // The buffer holds the 8 setup bytes and then the data: with 16 bytes in all, a wLength of
        // 8 passes and 9 is refused.
        if (8u + setup.length > length) return finish(client, EINVAL);
        // usbfs checks an interface recipient before the request goes out.
        const bool vendor = (setup.request_type & 0x60) == 0x40;
        // The low five bits name the recipient, 1 being an interface, whose number is in the low
        // byte of wIndex. So 0x21 and 0xa1 (class requests) are checked, while the vendor requests
        // 0x41 and 0xc1 go straight to the model.
        if (!vendor && (setup.request_type & 0x1f) == 0x01) {
            if (int err = slot.device->check_interface_request(u.client, setup.index & 0xff)) {
                return finish(client, err);
            }
        }
        ByteView out;
        if (!setup.device_to_host()) out = ByteView(b + 8, setup.length);
        u.device_to_host = setup.device_to_host();
        u.reply = slot.device->control(setup, out, now);
        // The request may have made the model leave the bus or come back as another device; pump()
        // puts those events on the timer.
        slot.bed->pump(slot);
    } else if ((urb->endpoint & 0x80) == 0) {
        // Interrupt or bulk OUT: the data reach the model as an output report.
        const unsigned interface = (urb->endpoint & 0x0f) > 0 ? (urb->endpoint & 0x0f) - 1u : 0u;
        // The HID class request SET_REPORT (0x09) to an interface, with report type Output (2) and
        // report ID 0 in wValue. Endpoint 1 stands for interface 0, endpoint 2 for interface 1.
        SetupPacket setup{0x21, 0x09, 0x0200, static_cast<std::uint16_t>(interface),
                          static_cast<std::uint16_t>(length)};
        ByteView out = buffer ? ByteView(buffer->data, length) : ByteView();
        u.reply = slot.device->control(setup, out, now);
        // Keeps the sent bytes as the reply, so that reap() can report their number as the actual
        // length.
        if (u.reply.status == Reply::Status::Ok) u.reply.data.assign(out.begin(), out.end());
        slot.bed->pump(slot);
    } else {
        // Interrupt IN: in flight until the model queues an input report.
        u.device_to_host = true;
        u.interrupt_in = true;
        u.reply.status = Reply::Status::NoAnswer;
    }
    u.urb = std::move(urb_data);
    u.buffer = std::move(buffer);
    {
        // Stored before the ioctl completes, so a reap sent right after the submit returns will
        // find it.
        std::lock_guard g(slot.urb_lock);
        slot.urbs.push_back(std::move(u));
    }
    finish(client, 0);
}

// Hands back the first finished URB of this client in submission order. Unfinished ones are
// skipped, so a later URB can overtake an earlier one that is still waiting. It never blocks: with
// nothing finished the client gets EAGAIN and has to ask again.
void reap(Slot& slot, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    const ClientId me = id_of(client);
    const TimePoint now = Clock::now();
    Urb done;
    bool found = false;
    {
        std::lock_guard g(slot.urb_lock);
        for (auto it = slot.urbs.begin(); it != slot.urbs.end(); ++it) {
            if (it->client != me) continue;
            // A report is taken from the model only for a URB that can still deliver it; a
            // cancelled one would swallow the report and lose it.
            if (it->interrupt_in && !it->discarded && !slot.gone) {
                if (std::optional<Bytes> report = slot.device->take_input_report()) {
                    it->reply.status = Reply::Status::Ok;
                    it->reply.data = std::move(*report);
                    // From here on it counts as an ordinary answered URB, so a later pass does not
                    // replace its report with the next one.
                    it->interrupt_in = false;
                }
            }
            const bool waiting = it->reply.status == Reply::Status::NoAnswer;
            // Cancelling or unplugging finishes a URB at once, whatever its due time. Otherwise a
            // URB without an answer waits on, which is how a client runs into its own timeout.
            const bool ready = it->discarded || slot.gone || (!waiting && now >= it->reply.ready_at);
            if (!ready) continue;
            done = std::move(*it);
            slot.urbs.erase(it);
            found = true;
            break;
        }
    }
    // After an unplug, ENODEV tells the client that its last URB has been handed back.
    if (!found) return finish(client, slot.gone ? ENODEV : EAGAIN);

    int status = status_of(done.reply);
    int actual = 0;
    // A cancelled URB reports -ENOENT with length 0 even if an answer was ready. A URB that was
    // answered before the device left keeps that answer; only unanswered ones turn into -ENODEV.
    if (done.discarded) {
        status = -ENOENT;
    } else if (slot.gone && done.reply.status == Reply::Status::NoAnswer) {
        status = -ENODEV;
    } else if (status == 0) {
        auto* urb = reinterpret_cast<usbdevfs_urb*>(done.urb->data);
        const bool control = urb->type == USBDEVFS_URB_TYPE_CONTROL;
        if (done.device_to_host && done.buffer) {
            // In a control transfer the data follow the 8 setup bytes, which the actual length
            // does not count. With a 72-byte buffer the room is 64, so a reply of 100 bytes is cut
            // to 64.
            const std::size_t at = control ? 8 : 0;
            const std::size_t room = static_cast<std::size_t>(done.buffer->data_len) - at;
            const std::size_t n = std::min(room, done.reply.data.size());
            if (n > 0) umockdev_ioctl_data_update(done.buffer.get(), at, done.reply.data.data(), static_cast<gint>(n));
            actual = static_cast<int>(n);
        } else {
            actual = control ? 0 : static_cast<int>(done.reply.data.size());
            // For control OUT the length is wLength, read from bytes 6 and 7 of the setup packet:
            // all data count as sent.
            if (control && done.buffer && done.buffer->data_len >= 8) actual = le16(done.buffer->data + 6);
        }
    }
    write_back(done.urb.get(), offsetof(usbdevfs_urb, status), status);
    write_back(done.urb.get(), offsetof(usbdevfs_urb, actual_length), actual);
    // The reap argument points to a pointer variable of the client. It receives the address of the
    // client's own URB, which tells the client which transfer has finished.
    Data pointer = resolve(arg, 0, sizeof(void*));
    umockdev_ioctl_data_set_ptr(pointer.get(), 0, done.urb.get());
    finish(client, 0);
}

void discard(Slot& slot, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    // Here the ioctl argument is itself the URB's address, not a pointer to a structure to
    // resolve.
    const unsigned long target = *reinterpret_cast<unsigned long*>(arg->data);
    std::lock_guard g(slot.urb_lock);
    for (Urb& u : slot.urbs) {
        if (u.client == id_of(client) && u.client_addr == target && !u.discarded) {
            // Only marked: the URB stays queued until the client reaps it. A second discard, or
            // one for a URB already reaped, finds no match and gets EINVAL.
            u.discarded = true;
            return finish(client, 0);
        }
    }
    finish(client, EINVAL);
}

gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    Slot& slot = *static_cast<Slot*>(user);
    // Clears out closed clients first, so an interface claimed by a handle that is already closed
    // does not block this request.
    reap_closed_clients(slot);
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    Device& dev = *slot.device;
    const ClientId me = id_of(client);

    // URB requests are handled before the check for a departed device, because a client must still
    // be able to collect its URBs after the unplug, as USBDEVFS_CAP_REAP_AFTER_DISCONNECT
    // promises. submit() makes that check itself.
    switch (request) {
        case USBDEVFS_SUBMITURB:
            submit(slot, client, arg);
            return TRUE;
        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY:
            reap(slot, client, arg);
            return TRUE;
        case USBDEVFS_DISCARDURB:
            discard(slot, client, arg);
            return TRUE;
        default:
            break;
    }
    if (slot.gone) {
        finish(client, ENODEV);
        return TRUE;
    }
    switch (request) {
        case USBDEVFS_GET_CAPABILITIES: {
            Data d = resolve(arg, 0, sizeof(guint32));
            const guint32 caps = USBDEVFS_CAP_BULK_SCATTER_GATHER | USBDEVFS_CAP_BULK_CONTINUATION |
                                 USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT |
                                 USBDEVFS_CAP_ZERO_PACKET;
            write_back(d.get(), 0, caps);
            finish(client, 0);
            return TRUE;
        }
        case USBDEVFS_CLAIMINTERFACE:
        case USBDEVFS_RELEASEINTERFACE: {
            Data d = resolve(arg, 0, sizeof(unsigned int));
            const unsigned interface = *reinterpret_cast<unsigned int*>(d->data);
            // Claims are kept per client, so two open handles of the same node compete for an
            // interface.
            finish(client, request == USBDEVFS_CLAIMINTERFACE ? dev.claim(me, interface) : dev.release(me, interface));
            return TRUE;
        }
        case USBDEVFS_GETDRIVER: {
            Data d = resolve(arg, 0, sizeof(usbdevfs_getdriver));
            auto* g = reinterpret_cast<usbdevfs_getdriver*>(d->data);
            std::string name;
            const int err = dev.driver_name(g->interface, name);
            if (err == 0) {
                usbdevfs_getdriver out{};
                out.interface = g->interface;
                // Stays terminated even for a name cut at the limit: `out` is zeroed and its array
                // is one byte longer than USBDEVFS_MAXDRIVERNAME.
                std::strncpy(out.driver, name.c_str(), USBDEVFS_MAXDRIVERNAME);
                write_back(d.get(), 0, out);
            }
            finish(client, err);
            return TRUE;
        }
        // A wrapper request: the real code and the interface number are inside the structure. Only
        // detaching and attaching the kernel driver are known here.
        case USBDEVFS_IOCTL: {
            Data d = resolve(arg, 0, sizeof(usbdevfs_ioctl));
            auto* c = reinterpret_cast<usbdevfs_ioctl*>(d->data);
            const unsigned interface = static_cast<unsigned>(c->ifno);
            if (static_cast<unsigned long>(c->ioctl_code) == USBDEVFS_DISCONNECT) {
                finish(client, dev.detach_kernel_driver(interface));
            } else if (static_cast<unsigned long>(c->ioctl_code) == USBDEVFS_CONNECT) {
                finish(client, dev.attach_kernel_driver(interface));
            } else {
                finish(client, ENOTTY);
            }
            return TRUE;
        }
        case USBDEVFS_DISCONNECT_CLAIM: {
            Data d = resolve(arg, 0, sizeof(usbdevfs_disconnect_claim));
            auto* c = reinterpret_cast<usbdevfs_disconnect_claim*>(d->data);
            std::string name;
            const bool has_driver = dev.driver_name(c->interface, name) == 0;
            // strnlen keeps the read inside the field when the client filled it without a
            // terminator.
            const std::string wanted(c->driver, strnlen(c->driver, sizeof(c->driver)));
            // The two flags are opposites: IF_DRIVER goes on only if the bound driver has the
            // given name, EXCEPT_DRIVER only if it has another. With "usbhid" bound and
            // EXCEPT_DRIVER "usbfs", the driver is detached and the interface claimed. With no
            // driver bound, neither flag matters.
            if (has_driver && (c->flags & USBDEVFS_DISCONNECT_CLAIM_IF_DRIVER) && name != wanted) {
                finish(client, EBUSY);
                return TRUE;
            }
            if (has_driver && (c->flags & USBDEVFS_DISCONNECT_CLAIM_EXCEPT_DRIVER) && name == wanted) {
                finish(client, EBUSY);
                return TRUE;
            }
            if (has_driver && name == "usbhid") dev.detach_kernel_driver(c->interface);
            finish(client, dev.claim(me, c->interface));
            return TRUE;
        }
        case USBDEVFS_CONNECTINFO: {
            Data d = resolve(arg, 0, sizeof(usbdevfs_connectinfo));
            usbdevfs_connectinfo info{};
            info.devnum = slot.where.address;
            info.slow = 0;
            write_back(d.get(), 0, info);
            finish(client, 0);
            return TRUE;
        }
        case USBDEVFS_GET_SPEED:
            // Completed directly because the speed is the return value, and finish() can only
            // return 0 or -1.
            umockdev_ioctl_client_complete(client, 2, 0);  // USB_SPEED_FULL
            return TRUE;
        case USBDEVFS_SETINTERFACE:
        case USBDEVFS_SETCONFIGURATION:
        case USBDEVFS_RESET:
        case USBDEVFS_RESETEP:
        case USBDEVFS_CLEAR_HALT:
        case USBDEVFS_DISCSIGNAL:
            // Accepted without telling the model, so these requests change nothing in its state.
            finish(client, 0);
            return TRUE;
        default:
            finish(client, ENOTTY);
            return TRUE;
    }
}

void on_client(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    note_client(*static_cast<Slot*>(user), client, true);
}

}  // namespace

// Registers a new handle on one of the slot's nodes. Closed handles are cleared first, so the
// model sees an earlier close before this open.
void note_client(Slot& slot, UMockdevIoctlClient* client, bool usbfs) {
    reap_closed_clients(slot);
    slot.device->note_open();
    // The signal only lends the client, while the GRef below gives up a reference when it is
    // destroyed, so it needs one of its own.
    g_object_ref(client);
    std::lock_guard g(slot.clients_lock);
    slot.clients.push_back({GRef<UMockdevIoctlClient>(client), usbfs});
}

// Works in two passes: closed clients are moved out under `clients_lock`, then reported to the
// model without it. Moving them out makes sure each close is reported once, even when the timer
// thread and an ioctl get here together, and the moved reference keeps the id unique until the
// cleanup is done.
void reap_closed_clients(Slot& slot) {
    std::vector<Slot::Client> closed;
    {
        std::lock_guard g(slot.clients_lock);
        for (auto it = slot.clients.begin(); it != slot.clients.end();) {
            if (umockdev_ioctl_client_get_connected(it->client.get())) {
                ++it;
            } else {
                closed.push_back(std::move(*it));
                it = slot.clients.erase(it);
            }
        }
    }
    for (const Slot::Client& c : closed) {
        const ClientId id = id_of(c.client.get());
        // Only usbfs handles own claims and URBs. For other nodes the close just balances
        // note_open.
        if (c.usbfs) {
            slot.device->client_closed(id);
            std::lock_guard g(slot.urb_lock);
            std::erase_if(slot.urbs, [&](const Urb& u) { return u.client == id; });
        }
        slot.device->note_close();
    }
}

// The handlers get the Slot's address as user data, so the slot has to stay where it is for as
// long as the handler object lives. The caller attaches the object to the node afterwards.
void connect_usbfs_handler(Slot& slot) {
    slot.usbfs = GRef<UMockdevIoctlBase>(umockdev_ioctl_base_new());
    g_signal_connect(slot.usbfs.get(), "handle-ioctl", G_CALLBACK(on_ioctl), &slot);
    g_signal_connect(slot.usbfs.get(), "client-connected", G_CALLBACK(on_client), &slot);
}

}  // namespace tonvexa::emu
