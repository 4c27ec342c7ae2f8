#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mva/image_builder.hpp"
#include "mva/image_report.hpp"
#include "mva_test_util.hpp"

namespace tonvexa {
namespace {

using test::CodePayload;
using test::MvaImage;
using testing::ElementsAre;

InspectResult inspect_or_die(const Bytes& file) {
    auto r = inspect_mva_bytes(file);
    if (!r) {
        ADD_FAILURE() << r.error();
        return {};
    }
    return std::move(*r);
}

// ---- Plan --------------------------------------------------------------------

TEST(UploadPlan, ChunksAndEraseWait) {
    struct Case {
        std::uint64_t len, n_chunks, erase_wait_ms;
    };
    const Case cases[] = {
        {0, 0, 0},          {1, 1, 3},           {4096, 1, 3},
        {4097, 2, 6},       {65536, 16, 48},     {2043904, 499, 1497},
        {2043905, 500, 4000}, {2048000, 500, 4000}, {0xFFFFFFFFull, 1048576, 8388608},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(flash_chunk_count(c.len), c.n_chunks) << c.len;
        EXPECT_EQ(erase_wait_ms(c.len), c.erase_wait_ms) << c.len;
    }
}

TEST(UploadPlan, ConstAtTheEraseThreshold) {
    // The rule as the plan applies it, on real blocks either side of the bound.
    for (const auto& [len, chunks, wait] : {std::tuple{2043904u, 499u, 1497u}, std::tuple{2043905u, 500u, 4000u}}) {
        const MvaInfo info = parse_or_die(MvaImage().konst(0x40000, Bytes(len, 0x5A)).build());
        const auto plan = build_upload_plan(info);
        ASSERT_EQ(plan.size(), 1u);
        EXPECT_EQ(plan[0].label, "Const");
        EXPECT_EQ(plan[0].len, len);
        EXPECT_EQ(plan[0].n_chunks, chunks);
        EXPECT_EQ(plan[0].erase_wait_ms, wait);
        EXPECT_EQ(plan[0].flash_addr, 0x40000u);
    }
}

TEST(UploadPlan, StepsInPartOrder) {
    struct Step {
        std::string label;
        std::uint64_t len;
        std::uint32_t flash_addr;
        bool operator==(const Step&) const = default;
    };
    struct Case {
        const char* what;
        MvaImage image;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"Config, Const and Code in file order: plan in part order",
         MvaImage().config(0x9000, Bytes(3)).konst(0x8000, Bytes(5)).code(0x100000, CodePayload(0x10000 + 10)),
         {{"Code", 10, 0x110000}, {"Const", 5, 0x8000}, {"Config", 3, 0x9000}}},
        {"no Code block", MvaImage().konst(0x8000, Bytes(5)), {{"Const", 5, 0x8000}}},
        {"Code payload of exactly 65,536 bytes", MvaImage().code(0x20000, CodePayload(0x10000)),
         {{"Code", 0, 0x30000}}},
        {"short Code payload still has a step", MvaImage().code(0x20000, CodePayload(12)),
         {{"Code", 0, 0x30000}}},
        {"two Config blocks: the first", MvaImage().config(0x1000, Bytes(1)).config(0x2000, Bytes(2)),
         {{"Config", 1, 0x1000}}},
        {"Code address wraps", MvaImage().code(0xFFFF0000, CodePayload(0x10000 + 1)), {{"Code", 1, 0}}},
        {"version only", MvaImage().version(Bytes{1}), {}},
    };
    for (const Case& c : cases) {
        std::vector<Step> got;
        for (const PlanStep& s : build_upload_plan(parse_or_die(c.image.build()))) {
            got.push_back({s.label, s.len, s.flash_addr});
            EXPECT_EQ(s.n_chunks, flash_chunk_count(s.len));
        }
        EXPECT_EQ(got, c.steps) << c.what;
    }
}

// ---- Hex texts -------------------------------------------------------------------

TEST(HexByteTexts, OneTextPerByte) {
    const Bytes b{0x4D, 0x56, 0x0A};
    EXPECT_THAT(hex_byte_texts(b), ElementsAre("4d", "56", "0a"));
    EXPECT_TRUE(hex_byte_texts({}).empty());
    EXPECT_EQ(hex_text(b), "4d 56 0a");
}

// ---- Inspection ------------------------------------------------------------------

TEST(Inspect, ImageWithoutCodeBlock) {
    const InspectResult r = inspect_or_die(MvaImage().konst(0x8000, Bytes(5)).config(0x9000, Bytes(3)).build());
    EXPECT_FALSE(r.mini.has_value());
    EXPECT_EQ(r.mini_err, "Missing code metadata for FlashBoot");
    EXPECT_EQ(r.basic.warnings, std::vector<std::string>{"không đọc được metadata trong payload Code"});
    ASSERT_EQ(r.plan.size(), 2u);
    EXPECT_EQ(r.plan[0].label, "Const");
    EXPECT_EQ(r.plan[1].label, "Config");
    EXPECT_EQ(r.basic_hex.size(), 167u);
    EXPECT_EQ(r.basic_hex, hex_text(r.basic.bytes));
}

TEST(Inspect, MiniMvaDescription) {
    struct Case {
        std::uint32_t flashboot_size;
        std::size_t total_len, head_chars, tail_chars;
    };
    // With the Code block first, the mini-MVA is 14 + S + 4 bytes.
    const Case cases[] = {{82, 100, 191, 47}, {22, 40, 119, 47}};
    for (const Case& c : cases) {
        const Bytes file = MvaImage().code(0x1000, CodePayload(300).pattern(0, 300).flashboot_size(c.flashboot_size)).build();
        const InspectResult r = inspect_or_die(file);
        ASSERT_TRUE(r.mini.has_value()) << r.mini_err.value_or("");
        EXPECT_FALSE(r.mini_err.has_value());
        const MiniMvaInfo& m = *r.mini;
        const MiniMva built = *build_flashboot_mini_mva(r.mva, file);
        EXPECT_EQ(m.total_len, c.total_len);
        EXPECT_EQ(m.raw_len, c.flashboot_size);
        EXPECT_EQ(m.hdr_len, 14u);
        EXPECT_EQ(m.crc, built.crc);
        EXPECT_TRUE(m.verified);
        EXPECT_EQ(m.head_hex.size(), c.head_chars);
        EXPECT_EQ(m.tail_hex.size(), c.tail_chars);
        const ByteView bytes(built.bytes);
        EXPECT_EQ(m.head_hex, hex_text(bytes.first(std::min<std::size_t>(64, bytes.size()))));
        EXPECT_EQ(m.tail_hex, hex_text(bytes.last(16)));
        EXPECT_EQ(m.head_hex.substr(0, 14), "4d 56 b2 16 03");
        EXPECT_EQ(m.tail_hex.substr(m.tail_hex.size() - 5), "00 00");
    }
}

TEST(Inspect, MiniFailureIsNotACommandFailure) {
    const Bytes file = MvaImage().code(0, CodePayload(300).flashboot_size(0xFFFFFF)).build();
    auto r = inspect_mva_bytes(file);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->mini.has_value());
    EXPECT_EQ(r->mini_err, "FlashBoot data out of bounds: need 16777229 but MVA is 318 bytes");
}

// ---- From a file path ------------------------------------------------------------

class InspectFile : public testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("mva-inspect-" + std::to_string(::getpid()) + "-" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string write(const std::string& name, const Bytes& bytes) {
        const auto path = dir_ / name;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
        return path.string();
    }

    std::string fifo(const std::string& name) {
        const auto path = dir_ / name;
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
        return path.string();
    }

    std::string fifo_path() const { return (dir_ / "pipe.mva").string(); }
    std::string link_path(const std::string& name) const { return (dir_ / name).string(); }
    std::string link(const std::string& name, const std::string& target) {
        std::filesystem::create_symlink(target, dir_ / name);
        return link_path(name);
    }

    std::filesystem::path dir_;
};

TEST_F(InspectFile, Failures) {
    struct Case {
        const char* what;
        std::string path;
        std::string error;
    };
    const Case cases[] = {
        {"missing file", (dir_ / "absent.mva").string(), "No such file or directory (os error 2)"},
        {"a directory", dir_.string(), "Is a directory (os error 21)"},
        {"empty path", "", "No such file or directory (os error 2)"},
        {"not an image", write("short.mva", Bytes{'M', 'V', 1}), "File too small: 3 bytes"},
        {"wrong magic", write("magic.mva", Bytes(20, 0x4D)), "Invalid MVA magic: 4D 4D"},
        // Only regular files are read: a device never ends (/dev/zero would
        // fill the memory), a FIFO is no file of a known length.
        {"a FIFO, without blocking", fifo("pipe.mva"), fifo_path() + ": not a regular file"},
        {"an endless device", "/dev/zero", "/dev/zero: not a regular file"},
        {"an empty device", "/dev/null", "/dev/null: not a regular file"},
        {"a link to a device", link("zero.mva", "/dev/zero"), link_path("zero.mva") + ": not a regular file"},
        {"a NUL inside the path does not name the file before it",
         write("good.mva", MvaImage().konst(0x80000, Bytes(10, 1)).build()) + std::string(1, '\0') + "x",
         "file name contained an unexpected NUL byte"},
    };
    for (const Case& c : cases) {
        auto r = inspect_mva_file(c.path);
        ASSERT_FALSE(r.has_value()) << c.what;
        EXPECT_EQ(r.error(), c.error) << c.what;
    }
}

TEST_F(InspectFile, AnswerIsTheInspectionOfTheFile) {
    const Bytes image = MvaImage()
                            .code(0x0, CodePayload(0x10000 + 5000).flashboot_size(0x800))
                            .konst(0x80000, Bytes(700, 1))
                            .build();
    auto r = inspect_mva_file(write("good.mva", image));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, write_inspect_result_json(*inspect_mva_bytes(image)));
    EXPECT_EQ((*r)["mva"]["total_size"], image.size());
}

// ---- JSON records ------------------------------------------------------------------

TEST(InspectJson, MemberOrderOfEveryRecord) {
    const Bytes image = MvaImage()
                            .code(0x1000, CodePayload(0x100D5).flashboot_size(0x400).dual_bank_marker(0x46))
                            .konst(0x0800, Bytes(9))
                            .gap(2)
                            .build();
    const Json j = write_inspect_result_json(inspect_or_die(image));
    EXPECT_THAT(member_names(j), ElementsAre("mva", "basic", "basic_hex", "plan", "mini", "mini_err"));
    const Json& mva = j["mva"];
    EXPECT_THAT(member_names(mva),
                ElementsAre("chip_type", "chip_variant", "chip_key", "chip_name", "block_count", "blocks",
                            "total_size", "crc_ok", "crc_computed", "crc_stored", "bytes_after_last_block",
                            "code_meta", "flash_map"));
    EXPECT_THAT(member_names(mva["blocks"][0]),
                ElementsAre("id", "name", "file_offset", "len_in_file", "flash_addr", "has_flash_addr",
                            "payload_file_offset", "payload_len"));
    EXPECT_THAT(member_names(mva["code_meta"]),
                ElementsAre("flashboot_size", "flashboot_size_checksum", "flashboot_size_checksum_ok",
                            "flashboot_aligned", "code_size", "code_flash_addr", "all_code_crc", "fast_code_crc",
                            "const_addr_in_code", "config_addr_in_code", "encrypt_flag", "encrypted",
                            "const_addr_ok", "hdr_magic_ok", "hdr2_b8", "hdr2_cc", "hdr2_magic_ok",
                            "dual_bank_marker"));
    EXPECT_THAT(member_names(mva["flash_map"][0]), ElementsAre("name", "flash_start", "flash_end", "size"));
    EXPECT_THAT(member_names(j["plan"][0]), ElementsAre("label", "len", "n_chunks", "erase_wait_ms", "flash_addr"));
    EXPECT_THAT(member_names(j["mini"]),
                ElementsAre("total_len", "raw_len", "hdr_len", "crc", "head_hex", "tail_hex", "verified"));
    EXPECT_TRUE(j["mini_err"].is_null());

    EXPECT_EQ(mva["code_meta"]["dual_bank_marker"], 0x46);
    EXPECT_EQ(mva["bytes_after_last_block"], 2);
    EXPECT_EQ(mva["flash_map"][0]["name"], "Const");  // below the Code block
}

TEST(InspectJson, NullsAndSignedNumbers) {
    // The last block's data reaches into the trailer: a negative count.
    const Bytes image = MvaImage().chip(0x14, 0).raw_block(4, Bytes{1, 2}).build_without_trailer();
    const InspectResult r = inspect_or_die(Bytes(image.begin(), image.end()));
    const Json j = write_inspect_result_json(r);
    EXPECT_TRUE(j["mini"].is_null());
    EXPECT_EQ(j["mini_err"], "Missing code metadata for FlashBoot");
    EXPECT_TRUE(j["mva"]["code_meta"].is_null());
    EXPECT_EQ(j["mva"]["flash_map"], Json::array());
    EXPECT_EQ(j["mva"]["bytes_after_last_block"], -4);
    EXPECT_EQ(json_text(j["mva"]),
              "{\"chip_type\":20,\"chip_variant\":0,\"chip_key\":5120,\"chip_name\":\"P20\",\"block_count\":1,"
              "\"blocks\":[{\"id\":4,\"name\":\"Const\",\"file_offset\":5,\"len_in_file\":2,\"flash_addr\":0,"
              "\"has_flash_addr\":true,\"payload_file_offset\":10,\"payload_len\":2}],\"total_size\":12,"
              "\"crc_ok\":false,\"crc_computed\":" +
                  std::to_string(r.mva.crc_computed) +
                  ",\"crc_stored\":0,\"bytes_after_last_block\":-4,\"code_meta\":null,\"flash_map\":[]}");
    EXPECT_EQ(j["plan"], Json::parse(R"([{"label":"Const","len":2,"n_chunks":1,"erase_wait_ms":3,"flash_addr":0}])"));

    // A marker that is absent is null, not 0.
    const Json meta = write_code_meta_json(*parse_or_die(MvaImage().code(0, CodePayload(300)).build()).code_meta);
    EXPECT_TRUE(meta["dual_bank_marker"].is_null());
}

}  // namespace
}  // namespace tonvexa
