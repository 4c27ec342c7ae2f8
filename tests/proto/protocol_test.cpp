// Frames, flag records, erase waits, the log facility and the dry-run rule
// of the frame sender.
#include "proto/protocol.hpp"

#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "mva/image_report.hpp"
#include "recording_app.hpp"

namespace tonvexa {
namespace {

using testing::RecordingApp;
using testing::UnusedPipe;

Bytes body_with(std::initializer_list<std::pair<std::size_t, std::uint8_t>> bytes) {
    Bytes body(56, 0);
    for (auto [offset, value] : bytes) body[offset] = value;
    return body;
}

Bytes head(const Frame& frame, std::size_t from, std::size_t to) {
    return Bytes(frame.begin() + static_cast<std::ptrdiff_t>(from), frame.begin() + static_cast<std::ptrdiff_t>(to));
}

TEST(Frames, TagFieldOfEveryFrame) {
    struct Case { FrameTag tag; const char* text; Bytes field; };
    const Case cases[] = {
        {FrameTag::Cxxx, "cxxx", {0x63, 0x78, 0x78, 0x78, 0, 0, 0, 0}},
        {FrameTag::Bootdat, "bootdat", {0x62, 0x6F, 0x6F, 0x74, 0x64, 0x61, 0x74, 0}},
        {FrameTag::Codedata, "codedata", {0x63, 0x6F, 0x64, 0x65, 0x64, 0x61, 0x74, 0x61}},
        {FrameTag::Constdat, "constdat", {0x63, 0x6F, 0x6E, 0x73, 0x74, 0x64, 0x61, 0x74}},
        {FrameTag::Cnfgdat, "cnfgdat", {0x63, 0x6E, 0x66, 0x67, 0x64, 0x61, 0x74, 0}},
        {FrameTag::Upinfo, "upinfo", {0x75, 0x70, 0x69, 0x6E, 0x66, 0x6F, 0, 0}},
    };
    // A body whose first eight bytes are not zero must not leak into the tag.
    const Bytes body(56, 0xEE);
    for (const auto& c : cases) {
        EXPECT_EQ(frame_tag_text(c.tag), c.text);
        Frame frame;
        switch (c.tag) {
            case FrameTag::Cxxx:
            case FrameTag::Bootdat: frame = build_basic_frame(c.tag, body); break;
            case FrameTag::Upinfo: frame = build_upinfo_frame(body); break;
            default: frame = build_section_header_frame(c.tag, 1, 2); break;
        }
        EXPECT_EQ(head(frame, 0, 8), c.field) << c.text;
    }
}

TEST(Frames, BasicBodyFramesCarryBytes8To55AndZerosAfter) {
    Bytes body(56);
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i < 8 ? 0 : i);
    for (FrameTag tag : {FrameTag::Cxxx, FrameTag::Bootdat}) {
        const Frame frame = build_basic_frame(tag, body);
        EXPECT_EQ(head(frame, 8, 56), Bytes(body.begin() + 8, body.end()));
        EXPECT_EQ(head(frame, 56, 256), Bytes(200, 0));
    }
    const Frame upinfo = build_upinfo_frame(body);
    EXPECT_EQ(head(upinfo, 8, 10), (Bytes{0x6F, 0x6B}));
    EXPECT_EQ(head(upinfo, 10, 56), Bytes(body.begin() + 10, body.end()));
    EXPECT_EQ(head(upinfo, 56, 256), Bytes(200, 0));
}

TEST(Frames, UpinfoReplacesTheLowHalfOfTheCodeSize) {
    const Bytes body = body_with({{10, 0x02}});
    EXPECT_EQ(head(build_basic_frame(FrameTag::Cxxx, body), 8, 12), (Bytes{0, 0, 2, 0}));
    EXPECT_EQ(head(build_upinfo_frame(body), 8, 12), (Bytes{0x6F, 0x6B, 2, 0}));
}

TEST(Frames, BodyLongerThanAFrameIsCutAt256) {
    const Bytes body(300, 0x11);
    const Frame frame = build_basic_frame(FrameTag::Cxxx, body);
    EXPECT_EQ(frame[255], 0x11);
}

TEST(Frames, SectionHeaders) {
    const Frame code = build_section_header_frame(FrameTag::Codedata, 0x12345678, 0x9ABCDEF0);
    EXPECT_EQ(head(code, 8, 256), Bytes(248, 0));
    const Frame konst = build_section_header_frame(FrameTag::Constdat, 4096, 65536);
    EXPECT_EQ(head(konst, 8, 16), (Bytes{0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00}));
    EXPECT_EQ(head(konst, 16, 256), Bytes(240, 0));
    const Frame config = build_section_header_frame(FrameTag::Cnfgdat, 0x01020304, 0xA0B0C0D0);
    EXPECT_EQ(head(config, 8, 16), (Bytes{4, 3, 2, 1, 0xD0, 0xC0, 0xB0, 0xA0}));
}

TEST(EraseWait, ThreeMsPerChunkThenEightFromTheLargeSize) {
    struct Case { std::uint32_t size; std::uint64_t ms; };
    const Case cases[] = {{0, 0}, {1, 3}, {4096, 3}, {4097, 6}, {65536, 48},
                          {2'043'904, 1497}, {2'043'905, 4000}, {0xFFFFFFFF, 8388608}};
    for (const auto& c : cases) EXPECT_EQ(erase_wait_ms(c.size), c.ms) << c.size;
}

TEST(UploadFlagsRecord, OnlyFiftyFiveAsksAndRawKeepsTheBytes) {
    const UploadFlags flags = upload_flags_from_bytes({0x55, 0x01, 0x55, 0xFF});
    EXPECT_TRUE(flags.code);
    EXPECT_FALSE(flags.konst);
    EXPECT_TRUE(flags.config);
    EXPECT_FALSE(flags.flashboot);
    EXPECT_EQ(json_text(write_upload_flags_json(flags)),
              R"({"code":true,"konst":false,"config":true,"flashboot":false,"raw":[85,1,85,255]})");
    EXPECT_EQ(json_text(write_upload_flags_json(UploadFlags{})),
              R"({"code":false,"konst":false,"config":false,"flashboot":false,"raw":[0,0,0,0]})");
}

TEST(FlashLogFacility, StandardErrorFirstThenTheEvent) {
    auto app = std::make_shared<RecordingApp>();
    ::testing::internal::CaptureStderr();
    log_flash_message(app, LogLevel::Info, "Firmware upload complete - chip rebooting");
    log_flash_message_owned(app, LogLevel::Warn, std::string("không có vùng Code để nạp"));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "[info] Firmware upload complete - chip rebooting\n"
              "[warn] không có vùng Code để nạp\n");
    const auto events = app->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "flash-log");
    EXPECT_EQ(json_text(events[0].payload), R"({"level":"info","msg":"Firmware upload complete - chip rebooting"})");
    EXPECT_EQ(json_text(events[1].payload), R"({"level":"warn","msg":"không có vùng Code để nạp"})");
}

TEST(FlashLogFacility, WithoutHandleOrWithFailingHandleTheLineStillGoesOut) {
    ::testing::internal::CaptureStderr();
    log_flash_message(nullptr, LogLevel::Info, "a");
    auto failing = std::make_shared<RecordingApp>(/*fail_emissions=*/true);
    log_flash_message(failing, LogLevel::Warn, "b");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[info] a\n[warn] b\n");
    EXPECT_EQ(failing->events().size(), 1u);
}

struct DryRun : ::testing::Test {
    std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
    CancelFlagPtr cancel = std::make_shared<CancelFlag>();
    UnusedPipe pipe;
    FlashContext ctx{cancel, app, true};
};

TEST_F(DryRun, FrameWritesTheTraceLineAndSendsNothing) {
    ASSERT_TRUE(send_command_frame(ctx, pipe, FrameTag::Codedata,
                                   build_section_header_frame(FrameTag::Codedata, 5, 0)));
    ASSERT_TRUE(send_command_frame(ctx, pipe, FrameTag::Cxxx, build_basic_frame(FrameTag::Cxxx, body_with({{8, 0xAB}}))));
    EXPECT_EQ(app->log_lines(), (std::vector<std::string>{
        "-> codedata [63 6f 64 65 64 61 74 61 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00...]",
        "-> cxxx     [63 78 78 78 00 00 00 00 ab 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00...]",
    }));
}

TEST_F(DryRun, CancelBeforeAFrameFailsWithoutTraceLine) {
    cancel->set();
    auto sent = send_command_frame(ctx, pipe, FrameTag::Upinfo, build_upinfo_frame(Bytes(56, 0)));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "Upload cancelled");
    EXPECT_TRUE(app->events().empty());
    auto flags = send_basic_command(ctx, pipe, Bytes(56, 0), "BASIC_CMD");
    ASSERT_FALSE(flags);
    EXPECT_EQ(flags.error(), "Upload cancelled");
}

TEST_F(DryRun, FlagQueryReadsNothingAndAsksForNothing) {
    auto flags = send_basic_command(ctx, pipe, Bytes(56, 0), "BASIC_CMD");
    ASSERT_TRUE(flags);
    EXPECT_EQ(json_text(write_upload_flags_json(*flags)), json_text(write_upload_flags_json(UploadFlags{})));
    const auto lines = app->log_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "BASIC_CMD: dry-run, không đọc phản hồi");
}

TEST_F(DryRun, SectionHeaderKeepsTheEraseWait) {
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(send_section_header(ctx, pipe, FrameTag::Constdat, 65536, 0x20000));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(48));
    ASSERT_TRUE(send_section_header(ctx, pipe, FrameTag::Cnfgdat, 0, 0));
    const auto lines = app->log_lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "-> constdat [63 6f 6e 73 74 64 61 74 00 00 01 00 00 00 02 00 00 00 00 00 00 00 00 00...]");
    EXPECT_EQ(lines[1], "chờ xoá flash 48 ms");
    EXPECT_EQ(lines[3], "chờ xoá flash 0 ms");
}

TEST(PauseFor, WaitsAtLeastTheDuration) {
    for (auto d : {std::chrono::microseconds(0), std::chrono::microseconds(5000), std::chrono::microseconds(12345)}) {
        const auto start = std::chrono::steady_clock::now();
        pause_for(d);
        EXPECT_GE(std::chrono::steady_clock::now() - start, d);
    }
}

// A run of pauses on one timeline is never shorter than their sum, whether
// or not the thread was held up between them.
TEST(PauseTimeline, RunIsAtLeastTheSumOfItsPauses) {
    for (auto held_up : {std::chrono::milliseconds(0), std::chrono::milliseconds(12)}) {
        const auto start = std::chrono::steady_clock::now();
        PauseTimeline timeline;
        timeline.pause(std::chrono::milliseconds(5));
        pause_for(held_up);
        for (int i = 0; i < 3; ++i) timeline.pause(std::chrono::milliseconds(5));
        timeline.pause(std::chrono::nanoseconds(0));
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
    }
}

}  // namespace
}  // namespace tonvexa
