// Writes the seed corpora of the fuzz targets: small valid and nearly valid
// inputs from which the fuzzer mutates its way into the interesting branches.
// Usage: make_fuzz_corpus <tests/fuzz/corpus>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "mva/image_builder.hpp"

namespace {

namespace fs = std::filesystem;
using tonvexa::Bytes;
using tonvexa::test::CodePayload;
using tonvexa::test::MvaImage;

void write(const fs::path& dir, std::string_view name, const Bytes& bytes) {
    fs::create_directories(dir);
    std::ofstream out(dir / std::string(name), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void write_text(const fs::path& dir, std::string_view name, std::string_view text) {
    write(dir, name, Bytes(text.begin(), text.end()));
}

void mva_seeds(const fs::path& dir) {
    write(dir, "version_only", MvaImage().version(Bytes{1, 2, 3, 4}).build());
    // Code with FlashBoot metadata small enough for a mini-MVA, plus the
    // other parts; payloads are short so mutations stay fast.
    CodePayload code(0x10000 + 0x200);
    code.flashboot_size(0x400).const_addr(0x80000).config_addr(0xF0000).pattern(0x100, 0x400);
    write(dir, "all_parts", MvaImage()
                                .version(Bytes{1, 0, 0, 0})
                                .code(0x0, code)
                                .konst(0x80000, Bytes(64, 0xAA))
                                .config(0xF0000, Bytes(32, 0x55))
                                .build());
    CodePayload dual(0x10000 + 0x100);
    dual.flashboot_size(0x200).dual_bank_marker(0x46);
    write(dir, "dual_bank", MvaImage().code(0x10000, dual).build());
    write(dir, "bad_crc", MvaImage().konst(0x1000, Bytes(16, 1)).stored_crc(0x1234).build());
    write(dir, "gap", MvaImage().config(0x2000, Bytes(8, 2)).gap(7).build());
    write(dir, "count_too_high", MvaImage().version(Bytes{9}).block_count(3).build());
    write(dir, "short_code", MvaImage().code(0, CodePayload(0x40)).build());
}

void json_seeds(const fs::path& dir) {
    write_text(dir, "object", R"({"dry_run":true,"allow_flashboot":false,"ignore_flags":true})");
    write_text(dir, "array", R"([true,false,true])");
    write_text(dir, "args", R"({"bus":1,"address":7,"path":"/tmp/x.mva","options":{"dry_run":true}})");
    write_text(dir, "report", R"({"bus":1,"address":2,"kind":"feature","data":[170,0,1],"padTo":64})");
    write_text(dir, "hid", R"({"vendorId":34952,"productId":1,"reportId":0,"data":[1,2,3]})");
    write_text(dir, "bad", R"({"bus":256,"address":-1,"length":1.5,"timeoutMs":"1"})");
}

// The command table's arguments: a selector byte (the command's place in the
// table; the top bit for a raw byte payload) and then the payload.
void command_args_seeds(const fs::path& dir) {
    struct Seed {
        unsigned char selector;
        std::string_view name;
        std::string_view payload;
    };
    const Seed seeds[] = {
        {0, "hid_request_device", R"({"vendorId":34952,"productId":1})"},
        {3, "hid_send_report", R"({"reportId":0,"data":[1,2,3]})"},
        {4, "hid_receive_feature_report", R"({"reportId":1,"length":64})"},
        {5, "read_report_descriptor", R"({"bus":1,"address":7})"},
        {6, "list_devices", "{}"},
        {7, "get_report", R"({"bus":1,"address":2,"kind":"feature","len":64})"},
        {8, "send_report", R"({"bus":1,"address":2,"kind":"output","data":[170,0,1],"padTo":64})"},
        {9, "reset_to_boot", R"({"bus":1,"address":5,"payloadLen":256})"},
        {10, "wait_for_boot", R"({"known":["1:5"],"timeoutMs":9000,"vendorId":null})"},
        {11, "get_monitor_data", R"({"bus":1,"address":5})"},
        {12, "image_path", R"({"path":"/tmp/x.mva"})"},
        {13, "save_temp_mva", R"({"bytes":[77,86,178,22]})"},
        {14, "download_mva_url", R"({"url":"http://127.0.0.1:1/fw.mva"})"},
        {15, "flash_mva", R"({"bus":1,"address":7,"path":"/tmp/x.mva","options":[true,false,true]})"},
        {15, "flash_mva_bad", R"({"bus":256,"address":-1,"path":5,"options":{"dry_run":"yes"}})"},
        {16, "cancel_flash", "{}"},
        {0x80 | 13, "save_temp_mva_raw", "MV\xB2\x16\x01"},
    };
    for (const Seed& s : seeds) {
        Bytes bytes(1 + s.payload.size());
        bytes[0] = s.selector;
        std::copy(s.payload.begin(), s.payload.end(), bytes.begin() + 1);
        write(dir, s.name, bytes);
    }
}

void content_length_seeds(const fs::path& dir) {
    int n = 0;
    for (std::string_view v : {"0", "64", "1024", "abc", "-5", "99999999999999999999", " 12 ", "+7"}) {
        write_text(dir, "cl_" + std::to_string(n++), v);
    }
}

void asset_path_seeds(const fs::path& dir) {
    int n = 0;
    for (std::string_view v : {"/", "/index.html", "/assets/", "/logo/144.png", "/a%20b", "/%", "/%zz",
                               "/devices/", "//", "/%2e%2e/etc/passwd", "/x/index"}) {
        write_text(dir, "path_" + std::to_string(n++), v);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_fuzz_corpus <corpus-dir>\n");
        return 2;
    }
    const fs::path root(argv[1]);
    mva_seeds(root / "mva");
    command_args_seeds(root / "command_args");
    json_seeds(root / "flash_options");
    content_length_seeds(root / "content_length");
    asset_path_seeds(root / "asset_path");
    return 0;
}
