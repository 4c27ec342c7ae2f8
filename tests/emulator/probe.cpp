// tonvexa-emu-probe: a plain libusb / hidapi client that the runner's tests
// start under tonvexa-emulate, printing what it sees, one fact a line.
//
//   list                      every USB device: "VVVV:PPPP B/A manufacturer|product"
//   hid                       every hidraw device of vendor 0x8888: "VVVV:PPPP product"
//   monitor B A [N [GAP_MS]]  N monitor readings: "levels W0 .. W6 gate G" or "error TEXT"
//   flash B A                 one flag query and one 4096-byte "constdat" section
//   reset B A                 the 0xAA reset request; prints the reply's byte 0
//   reset-watch B A           the reset, then (same libusb context, as a running
//                             program sees it) every 100 ms for 3 s: "boot B/A"
//                             once a boot loader is listed, else "no boot loader"
#include <libusb.h>
#include <hidapi/hidapi.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr unsigned kTimeout = 2000;

unsigned char s_buf[256];

std::string text_of(libusb_device_handle* h, std::uint8_t index) {
    if (index == 0 || h == nullptr) return "";
    unsigned char buf[256] = {};
    const int n = libusb_get_string_descriptor_ascii(h, index, buf, sizeof buf);
    return n > 0 ? std::string(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n)) : "";
}

libusb_device_handle* open_at(libusb_context* ctx, int bus, int address) {
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &list);
    libusb_device_handle* h = nullptr;
    for (ssize_t i = 0; i < n; ++i) {
        if (libusb_get_bus_number(list[i]) == bus && libusb_get_device_address(list[i]) == address) {
            const int r = libusb_open(list[i], &h);
            if (r != 0) std::printf("error %s\n", libusb_strerror(r));
        }
    }
    libusb_free_device_list(list, 1);
    return h;
}

int set_report(libusb_device_handle* h, int type, const unsigned char* data, int len) {
    return libusb_control_transfer(h, 0x21, 0x09, static_cast<std::uint16_t>(type << 8), 0,
                                   const_cast<unsigned char*>(data), static_cast<std::uint16_t>(len), kTimeout);
}

int get_report(libusb_device_handle* h, int type, unsigned char* data, int len) {
    return libusb_control_transfer(h, 0xA1, 0x01, static_cast<std::uint16_t>(type << 8), 0, data,
                                   static_cast<std::uint16_t>(len), kTimeout);
}

std::uint32_t u32(const unsigned char* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

int list(libusb_context* ctx) {
    libusb_device** devs = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &devs);
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor d{};
        libusb_get_device_descriptor(devs[i], &d);
        libusb_device_handle* h = nullptr;
        const int r = libusb_open(devs[i], &h);
        std::printf("%04x:%04x %d/%d %s|%s%s\n", d.idVendor, d.idProduct, libusb_get_bus_number(devs[i]),
                    libusb_get_device_address(devs[i]), text_of(h, d.iManufacturer).c_str(),
                    text_of(h, d.iProduct).c_str(), r == 0 ? "" : (std::string(" open: ") + libusb_strerror(r)).c_str());
        if (h != nullptr) libusb_close(h);
    }
    libusb_free_device_list(devs, 1);
    return 0;
}

int hid() {
    if (hid_init() != 0) return 1;
    hid_device_info* all = hid_enumerate(0x8888, 0);
    for (hid_device_info* p = all; p != nullptr; p = p->next) {
        hid_device* d = hid_open_path(p->path);
        std::printf("%04x:%04x %ls%s\n", p->vendor_id, p->product_id, p->product_string ? p->product_string : L"",
                    d != nullptr ? "" : " (cannot open)");
        if (d != nullptr) hid_close(d);
    }
    hid_free_enumeration(all);
    hid_exit();
    return 0;
}

int monitor(libusb_context* ctx, int bus, int address, int count, int gap_ms) {
    for (int i = 0; i < count; ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
        libusb_device_handle* h = open_at(ctx, bus, address);
        if (h == nullptr) {
            std::printf("error no device\n");
            continue;
        }
        const unsigned char req[5] = {0xA5, 0x5A, 0xF8, 0x00, 0x16};
        int r = set_report(h, 2, req, 5);
        if (r >= 0) r = get_report(h, 1, s_buf, 256);
        if (r < 0) {
            std::printf("error %s\n", libusb_strerror(r));
        } else if (r < 37 || s_buf[0] != 0xA5 || s_buf[1] != 0x5A || s_buf[2] != 0xF8) {
            std::printf("error invalid reply of %d bytes\n", r);
        } else {
            std::printf("levels");
            for (int k = 0; k < 7; ++k) std::printf(" %u", u32(s_buf + 4 + 4 * k));
            std::printf(" gate %d\n", static_cast<int>(u32(s_buf + 32)));
        }
        std::fflush(stdout);
        libusb_close(h);
    }
    return 0;
}

void frame(unsigned char* f, const char* tag) {
    std::memset(f, 0, 256);
    std::memcpy(f, tag, std::strlen(tag));
}

int flash(libusb_context* ctx, int bus, int address) {
    libusb_device_handle* h = open_at(ctx, bus, address);
    if (h == nullptr) return 1;
    unsigned char f[256];
    frame(f, "cxxx");
    if (set_report(h, 2, f, 256) < 0 || get_report(h, 1, s_buf, 256) < 12) return 1;
    std::printf("flags %02x %02x %02x %02x\n", s_buf[8], s_buf[9], s_buf[10], s_buf[11]);
    frame(f, "constdat");
    f[9] = 0x10;  // size 4096, little-endian at 8
    f[14] = 0x01; // address 0x00010000 at 12
    if (set_report(h, 2, f, 256) < 0) return 1;
    for (int r = 0; r < 16; ++r) {
        std::memset(f, r + 1, 256);
        if (set_report(h, 2, f, 256) < 0) return 1;
    }
    const int n = get_report(h, 1, s_buf, 256);
    std::printf("ack %02x of %d bytes\n", n >= 9 ? s_buf[8] : 0, n);
    libusb_close(h);
    return 0;
}

int reset(libusb_context* ctx, int bus, int address) {
    libusb_device_handle* h = open_at(ctx, bus, address);
    if (h == nullptr) return 1;
    unsigned char req[10] = {0xAA};
    if (libusb_control_transfer(h, 0x21, 0x09, 0x0300, 0, req, 10, kTimeout) < 0) return 1;
    const int n = libusb_control_transfer(h, 0xA1, 0x01, 0x0300, 0, s_buf, 64, kTimeout);
    std::printf("reset reply %02x\n", n > 0 ? s_buf[0] : 0);
    libusb_close(h);
    return 0;
}

int reset_watch(libusb_context* ctx, int bus, int address) {
    libusb_device** devs = nullptr;
    if (reset(ctx, bus, address) != 0) return 1;
    for (int i = 0; i < 30; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const ssize_t n = libusb_get_device_list(ctx, &devs);
        for (ssize_t k = 0; k < n; ++k) {
            libusb_device_descriptor d{};
            libusb_get_device_descriptor(devs[k], &d);
            if (d.idVendor == 0x0000 && d.idProduct == 0x2244) {
                std::printf("boot %d/%d\n", libusb_get_bus_number(devs[k]), libusb_get_device_address(devs[k]));
                libusb_free_device_list(devs, 1);
                return 0;
            }
        }
        if (n >= 0) libusb_free_device_list(devs, 1);
    }
    std::printf("no boot loader\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string cmd = argv[1];
    if (cmd == "hid") return hid();
    libusb_context* ctx = nullptr;
    if (libusb_init(&ctx) != 0) return 1;
    int rc = 2;
    auto arg = [&](int i, int fallback) { return argc > i ? std::atoi(argv[i]) : fallback; };
    if (cmd == "list") rc = list(ctx);
    if (cmd == "monitor" && argc >= 4) rc = monitor(ctx, arg(2, 0), arg(3, 0), arg(4, 1), arg(5, 0));
    if (cmd == "flash" && argc >= 4) rc = flash(ctx, arg(2, 0), arg(3, 0));
    if (cmd == "reset" && argc >= 4) rc = reset(ctx, arg(2, 0), arg(3, 0));
    if (cmd == "reset-watch" && argc >= 4) rc = reset_watch(ctx, arg(2, 0), arg(3, 0));
    libusb_exit(ctx);
    return rc;
}
