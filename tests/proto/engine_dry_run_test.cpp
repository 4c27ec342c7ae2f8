// The engine in a dry run: every step walked through, nothing sent or read.
#include "proto/flash_engine.hpp"

#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "images.hpp"
#include "mva/mini_mva.hpp"
#include "common/text.hpp"
#include "recording_app.hpp"

namespace tonvexa {
namespace {

using namespace testing;

struct EngineDryRun : ::testing::Test {
    std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
    CancelFlagPtr cancel = std::make_shared<CancelFlag>();
    UnusedPipe pipe;
    FlashContext ctx{cancel, app, true};

    Result<FlashResult> run(const Bytes& file, FlashOptions options) {
        options.dry_run = true;
        const MvaInfo info = parse_image(file);
        return flash_image(ctx, pipe, info, file, options);
    }
};

TEST_F(EngineDryRun, WalksEveryPartWithItsWaitsAndEvents) {
    const Bytes file = build_image({});
    const auto start = std::chrono::steady_clock::now();
    auto result = run(file, {.allow_flashboot = true});
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(result) << result.error();
    // FlashBoot 200 + 2 chunks; Code 6 + 2 chunks; Const 6 + 2 chunks;
    // Config 3 + 1 chunk; 100 before the finish.
    EXPECT_GE(elapsed, std::chrono::milliseconds(200 + 160 + 6 + 160 + 6 + 160 + 3 + 80 + 100));

    const Json j = write_flash_result_json(*result);
    EXPECT_EQ(json_text(j.at("flags")), R"({"code":false,"konst":false,"config":false,"flashboot":false,"raw":[0,0,0,0]})");
    EXPECT_TRUE(result->wrote_flashboot && result->wrote_code && result->wrote_const && result->wrote_config);
    EXPECT_EQ(json_text(j.at("skipped")), "[]");

    const auto flags = app->payloads("upload-flags");
    ASSERT_EQ(flags.size(), 1u);
    EXPECT_EQ(flags[0], j.at("flags"));

    std::vector<std::string> sections;
    for (const auto& p : app->payloads("flash-progress")) {
        if (p.at("bytes_done") == p.at("bytes_total")) sections.push_back(p.at("label"));
    }
    EXPECT_EQ(sections, (std::vector<std::string>{"FlashBoot", "Code", "Const", "Config"}));

    const auto lines = app->log_lines();
    const std::vector<std::string> expected_tail{
        "Config BASIC_CMD: dry-run, không đọc phản hồi",
        "-> cnfgdat  [63 6e 66 67 64 61 74 00 64 00 00 00 00 00 0f 00 00 00 00 00 00 00 00 00...]",
        "chờ xoá flash 3 ms",
        "Config: 100 byte, 1 chunk; ghi chunk 1..0 trước, chunk 0 cuối",
        "Config: ghi chunk 0 (cuối cùng)",
        "Config: xong 1 chunk",
        "-> upinfo   [75 70 69 6e 66 6f 00 00 6f 6b 00 00 70 17 00 00 00 00 08 00 ff 00 00 00...]",
        "Firmware upload complete - chip rebooting",
    };
    ASSERT_GE(lines.size(), expected_tail.size());
    EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<std::ptrdiff_t>(expected_tail.size()), lines.end()),
              expected_tail);
    for (const char* label : {"BASIC_CMD", "Post-FlashBoot BASIC_CMD", "Pre-Const BASIC_CMD"}) {
        EXPECT_NE(std::find(lines.begin(), lines.end(), std::string(label) + ": dry-run, không đọc phản hồi"),
                  lines.end())
            << label;
    }
}

TEST_F(EngineDryRun, WithoutAllowFlashbootSkipsOnlyTheBootStage) {
    const Bytes file = build_image({.const_len = 0});
    auto result = run(file, {});
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(result->wrote_flashboot);
    EXPECT_TRUE(result->wrote_code);
    EXPECT_FALSE(result->wrote_const);
    EXPECT_TRUE(result->wrote_config);
    EXPECT_EQ(result->skipped,
              (std::vector<std::string>{"FlashBoot (allow_flashboot tắt)", "Const (không có dữ liệu)"}));
    const auto lines = app->log_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "cờ FlashBoot bật nhưng allow_flashboot tắt — bỏ qua."),
              lines.end());
    for (const auto& p : app->payloads("flash-progress")) EXPECT_NE(p.at("label"), "FlashBoot");
}

TEST_F(EngineDryRun, WrongCrcFailsBeforeAnything) {
    const Bytes file = build_image({.stored_crc = 0x1234});
    const MvaInfo info = parse_image(file);
    auto result = run(file, {.allow_flashboot = true});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), format("CRC file MVA sai: tính 0x{:04X}, trong file 0x1234", info.crc_computed));
    EXPECT_TRUE(app->events().empty());
}

TEST_F(EngineDryRun, MiniMvaFailureEndsTheDryRun) {
    const Bytes file = build_image({.flashboot_size = 0xFFFFFF});
    const MvaInfo info = parse_image(file);
    auto result = run(file, {.allow_flashboot = true});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), build_flashboot_mini_mva(info, file).error());
    EXPECT_EQ(result.error().rfind("FlashBoot data out of bounds: need ", 0), 0u) << result.error();
}

}  // namespace
}  // namespace tonvexa
