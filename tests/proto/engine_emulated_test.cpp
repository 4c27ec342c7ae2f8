// The engine against the emulated boot loader, through real libusb: what
// reaches the flash, in which order, and every branch of its decisions.
#include <chrono>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "common/text.hpp"
#include "emulated_flash.hpp"
#include "mva/basic_payload.hpp"
#include "mva/mini_mva.hpp"

namespace tonvexa {
namespace {

using namespace testing;
using Flags = std::array<std::uint8_t, 4>;
using Lines = std::vector<std::string>;

struct Progress {
    std::string label;
    std::uint64_t index, total, done, length;
    bool operator==(const Progress&) const = default;
};

void PrintTo(const Progress& p, std::ostream* os) {
    *os << p.label << "(" << p.index << ", " << p.total << ", " << p.done << ", " << p.length << ")";
}

std::vector<Progress> progress_of(const RecordingApp& app) {
    std::vector<Progress> out;
    for (const auto& p : app.payloads("flash-progress")) {
        out.push_back({p.at("label"), p.at("chunk_index"), p.at("total_chunks"), p.at("bytes_done"),
                       p.at("bytes_total")});
    }
    return out;
}

std::vector<Progress> expected_progress(const std::string& label, std::size_t length) {
    std::vector<Progress> out;
    std::uint64_t written = 0;
    const std::uint64_t n = chunk_count(length);
    for (const std::uint64_t index : chunk_order(n)) {
        ++written;
        out.push_back({label, index, n, std::min<std::uint64_t>(written * kChunkSize, length), length});
    }
    return out;
}

const emu::SectionRecord* section(const emu::BootLoaderState& state, const std::string& label) {
    for (const auto& s : state.sections) {
        if (s.label == label) return &s;
    }
    return nullptr;
}

using EngineFlash = EmulatedFlash;

TEST_F(EngineFlash, FullFlashWritesEveryPartInOrder) {
    const Bytes file = build_image({});
    auto result = flash(file, {.allow_flashboot = true});
    ASSERT_TRUE(result) << result.error();
    const auto state = boot->state();

    EXPECT_EQ(frame_tags(state), (Lines{"cxxx", "bootdat", "cxxx", "codedata", "cxxx", "constdat", "cxxx",
                                        "cnfgdat", "upinfo"}));
    EXPECT_EQ(state.stray_reports, 0u);
    EXPECT_EQ(state.transfers_during_erase, 0u);

    const auto mini = build_flashboot_mini_mva(info, file);
    ASSERT_TRUE(mini);
    const Bytes code = block_payload(info, file, mva_block_code);
    const Bytes code_data(code.begin() + 0x10000, code.end());
    const Bytes konst = block_payload(info, file, mva_block_const);
    const Bytes config = block_payload(info, file, mva_block_config);

    struct Expected { const char* label; const char* tag; Bytes data; };
    const Expected parts[] = {{"FlashBoot", "bootdat", mini->bytes},
                              {"Code", "codedata", code_data},
                              {"Const", "constdat", konst},
                              {"Config", "cnfgdat", config}};
    ASSERT_EQ(state.sections.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& s = state.sections[i];
        EXPECT_EQ(s.label, parts[i].label);
        EXPECT_EQ(s.tag, parts[i].tag);
        // Chunks arrive 1, 2, ..., n-1 and chunk 0 last, each acknowledged.
        EXPECT_EQ(s.chunks, chunks_in_upload_order(parts[i].data)) << s.label;
        EXPECT_EQ(s.acks, s.chunks.size());
        EXPECT_EQ(s.partial_reports, 0u);
        const Bytes flash_bytes = s.flash();
        ASSERT_GE(flash_bytes.size(), parts[i].data.size());
        EXPECT_EQ(Bytes(flash_bytes.begin(), flash_bytes.begin() + static_cast<std::ptrdiff_t>(parts[i].data.size())),
                  parts[i].data)
            << s.label;
    }
    EXPECT_EQ(state.sections[2].size, 6000u);
    EXPECT_EQ(state.sections[2].address, kConstAddr);
    EXPECT_EQ(state.sections[3].size, 100u);
    EXPECT_EQ(state.sections[3].address, kConfigAddr);
    // The boot stage header carries the BASIC body.
    const BasicPayload basic = build_basic_payload(info);
    EXPECT_EQ(Bytes(state.sections[0].header.begin() + 8, state.sections[0].header.begin() + 56),
              Bytes(basic.bytes.begin() + 8, basic.bytes.end()));

    std::vector<Progress> expected;
    for (const auto& part : parts) {
        const auto p = expected_progress(part.label, part.data.size());
        expected.insert(expected.end(), p.begin(), p.end());
    }
    EXPECT_EQ(progress_of(*app), expected);

    Json want = Json::object();
    want["flags"] = Json::parse(R"({"code":true,"konst":true,"config":true,"flashboot":true,"raw":[85,85,85,85]})");
    want["basic"] = write_basic_payload_json(basic);
    want["wrote_flashboot"] = true;
    want["wrote_code"] = true;
    want["wrote_const"] = true;
    want["wrote_config"] = true;
    want["skipped"] = Json::array();
    EXPECT_EQ(json_text(write_flash_result_json(*result)), json_text(want));

    const Lines lines = app->log_lines();
    EXPECT_TRUE(contains(lines, "BASIC_CMD: flags [55 55 55 55] Code=true Const=true Config=true FBoot=true"));
    EXPECT_TRUE(contains(lines, format("FlashBoot mini-MVA {} byte ({} raw + {} hdr + 4 CRC), CRC=0x{:04X}",
                                       mini->bytes.size(), mini->raw_len, mini->hdr_len, mini->crc)));
    EXPECT_TRUE(contains(lines, "chờ xoá flash 200 ms"));
    EXPECT_EQ(lines.back(), "Firmware upload complete - chip rebooting");
    EXPECT_EQ(app->payloads("upload-flags").size(), 1u);
}

TEST_F(EngineFlash, AllFlagsZeroEndsAfterTheFirstQuery) {
    emu::BootLoaderConfig config;
    config.flags = {Flags{0, 0, 0, 0}};
    plug_boot(config);
    auto result = flash(build_image({}), {.allow_flashboot = true});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(frame_tags(boot->state()), (Lines{"cxxx"}));
    EXPECT_EQ(result->skipped, (Lines{"tất cả (4 cờ đều 0)"}));
    EXPECT_FALSE(result->wrote_flashboot || result->wrote_code || result->wrote_const || result->wrote_config);
    const auto flags = app->payloads("upload-flags");
    ASSERT_EQ(flags.size(), 1u);
    EXPECT_EQ(json_text(flags[0]), R"({"code":false,"konst":false,"config":false,"flashboot":false,"raw":[0,0,0,0]})");
    EXPECT_EQ(app->log_lines().back(), "Device says nothing needs upgrade (all flags 0)");
    // The event goes out before the decision.
    const auto events = app->events();
    EXPECT_EQ(events[events.size() - 2].name, "upload-flags");
}

TEST_F(EngineFlash, AllFlagsZeroWithIgnoreFlagsWritesEveryUsablePart) {
    emu::BootLoaderConfig config;
    config.flags = {Flags{0, 0, 0, 0}};
    plug_boot(config);
    auto result = flash(build_image({}), {.ignore_flags = true});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(frame_tags(boot->state()),
              (Lines{"cxxx", "codedata", "cxxx", "constdat", "cxxx", "cnfgdat", "upinfo"}));
    EXPECT_EQ(result->skipped, (Lines{"FlashBoot (allow_flashboot tắt)"}));
}

TEST_F(EngineFlash, FlagsThatAskForNothingSkipEveryPartButFinish) {
    emu::BootLoaderConfig config;
    config.flags = {Flags{0x01, 0, 0, 0}};
    plug_boot(config);
    auto result = flash(build_image({}), {.allow_flashboot = true});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(frame_tags(boot->state()), (Lines{"cxxx", "cxxx", "cxxx", "upinfo"}));
    EXPECT_EQ(result->skipped, (Lines{"Code (cờ tắt)", "Const (cờ tắt)", "Config (cờ tắt)"}));
    EXPECT_EQ(result->flags.raw, (Flags{1, 0, 0, 0}));
    EXPECT_TRUE(progress_of(*app).empty());
}

TEST_F(EngineFlash, FlashBootAskedWithoutPermissionLeavesCodeToTheFirstFlags) {
    emu::BootLoaderConfig config;
    config.flags = {Flags{0x55, 0x00, 0x55, 0x55}, Flags{0x00, 0x55, 0x00, 0x00}, Flags{0x00, 0x00, 0x55, 0x00}};
    plug_boot(config);
    auto result = flash(build_image({}), {});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(frame_tags(boot->state()),
              (Lines{"cxxx", "codedata", "cxxx", "constdat", "cxxx", "cnfgdat", "upinfo"}));
    EXPECT_EQ(result->skipped, (Lines{"FlashBoot (allow_flashboot tắt)"}));
    EXPECT_EQ(result->flags.raw, (Flags{0x55, 0x00, 0x55, 0x55}));
    const Lines lines = app->log_lines();
    EXPECT_TRUE(contains(lines, "cờ FlashBoot bật nhưng allow_flashboot tắt — bỏ qua."));
    EXPECT_TRUE(contains(lines, "BASIC_CMD: flags [55 00 55 55] Code=true Const=false Config=true FBoot=true"));
    EXPECT_TRUE(contains(lines, "Pre-Const BASIC_CMD: flags [00 55 00 00] Code=false Const=true Config=false FBoot=false"));
}

TEST_F(EngineFlash, PostFlashBootFlagsDecideCodeAndTheResultFlags) {
    struct Case { Flags post; bool code_written; };
    for (const Case c : {Case{Flags{0x00, 0xFF, 0x00, 0x00}, false}, Case{Flags{0x55, 0x00, 0x00, 0x00}, true}}) {
        SCOPED_TRACE(c.code_written);
        emu::BootLoaderConfig config;
        config.flags = {Flags{0x00, 0x00, 0x00, 0x55}, c.post, Flags{0x00, 0x55, 0x55, 0x00}};
        plug_boot(config);
        auto result = flash(build_image({}), {.allow_flashboot = true});
        ASSERT_TRUE(result) << result.error();
        EXPECT_TRUE(result->wrote_flashboot);
        EXPECT_EQ(result->wrote_code, c.code_written);
        EXPECT_EQ(result->flags.raw, c.post);  // the later queries do not replace them
        EXPECT_EQ(result->skipped, c.code_written ? Lines{} : Lines{"Code (cờ tắt)"});
        EXPECT_TRUE(result->wrote_const && result->wrote_config);
        const auto flags = app->payloads("upload-flags");
        ASSERT_EQ(flags.size(), 1u);
        EXPECT_EQ(flags[0].at("raw"), Json::parse("[0,0,0,85]"));
        Lines expected{"cxxx", "bootdat", "cxxx"};
        if (c.code_written) expected.push_back("codedata");
        expected.insert(expected.end(), {"cxxx", "constdat", "cxxx", "cnfgdat", "upinfo"});
        EXPECT_EQ(frame_tags(boot->state()), expected);
    }
}

TEST_F(EngineFlash, CodePayloadOfExactlyTheBootRegionHasNoCodeSection) {
    auto result = flash(build_image({.code_len = 0x10000, .flashboot_size = 0x100}), {});
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(result->wrote_code);
    EXPECT_EQ(result->skipped, (Lines{"FlashBoot (allow_flashboot tắt)", "Code (không có dữ liệu)"}));
    EXPECT_TRUE(contains(app->log_lines(), "không có vùng Code để nạp"));
    EXPECT_EQ(boot->frame_count("codedata"), 0u);
}

TEST_F(EngineFlash, OneByteBeyondTheBootRegionIsAOneChunkCodeSection) {
    const Bytes file = build_image({.code_len = 0x10001, .flashboot_size = 0x100});
    auto result = flash(file, {});
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->wrote_code);
    const auto state = boot->state();
    const auto* code = section(state, "Code");
    ASSERT_NE(code, nullptr);
    ASSERT_EQ(code->chunks.size(), 1u);
    Bytes expected(kChunkSize, 0);
    expected[0] = block_payload(info, file, mva_block_code)[0x10000];
    EXPECT_EQ(code->chunks[0], expected);
    EXPECT_TRUE(contains(app->log_lines(), "chờ xoá flash 3 ms"));
}

TEST_F(EngineFlash, PayloadsPastTheEndOfTheFileAreNotWritten) {
    const Bytes whole = build_image({});
    const MvaInfo parsed = parse_image(whole);
    const MvaBlock* code = first_block_of_type(parsed, mva_block_code);
    // The file given ends one byte before the Code payload does.
    const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(code->payload_file_offset + code->payload_len - 1));
    auto result = flash(cut, {}, whole);
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(result->wrote_code || result->wrote_const || result->wrote_config);
    EXPECT_EQ(result->skipped, (Lines{"FlashBoot (allow_flashboot tắt)", "Code (không có dữ liệu)",
                                      "Const (không có dữ liệu)", "Config (không có dữ liệu)"}));
    EXPECT_EQ(frame_tags(boot->state()), (Lines{"cxxx", "cxxx", "cxxx", "upinfo"}));
    // Only Code's missing data is told as a warning.
    std::size_t warnings = 0;
    for (const auto& p : app->payloads("flash-log")) warnings += p.at("level") == "warn" ? 1 : 0;
    EXPECT_EQ(warnings, 2u);  // the FlashBoot line and the Code line
}

TEST_F(EngineFlash, ConstAskedButAbsent) {
    auto result = flash(build_image({.const_len = 0}), {});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->skipped, (Lines{"FlashBoot (allow_flashboot tắt)", "Const (không có dữ liệu)"}));
    EXPECT_EQ(boot->frame_count("constdat"), 0u);
    EXPECT_TRUE(result->wrote_config);
}

TEST_F(EngineFlash, FinishFrameFailureIsOnlyLogged) {
    struct Case { emu::FaultAction action; const char* error; };
    for (const auto& c : {Case{emu::FaultAction::Stall, "Pipe error"}, Case{emu::FaultAction::NoAnswer, "Operation timed out"}}) {
        SCOPED_TRACE(c.error);
        plug_boot();
        boot->add_fault({emu::TransferKind::Frame, "upinfo", 0, 1, c.action, {}});
        auto result = flash(build_image({}), {.allow_flashboot = true});
        ASSERT_TRUE(result) << result.error();
        EXPECT_TRUE(result->wrote_config);
        const Lines lines = app->log_lines();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[lines.size() - 2], std::string("Finish cmd ignored (chip rebooting): ") + c.error);
        EXPECT_EQ(lines.back(), "Firmware upload complete - chip rebooting");
    }
}

TEST_F(EngineFlash, DryRunSendsNothingAndKeepsTheTiming) {
    const Bytes file = build_image({});
    const auto start = std::chrono::steady_clock::now();
    auto result = flash(file, {.dry_run = true, .allow_flashboot = true});
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(result) << result.error();
    EXPECT_GE(elapsed, std::chrono::milliseconds(200 + 7 * 80 + 6 + 6 + 3 + 100));
    EXPECT_EQ(boot->count(emu::TransferKind::Frame), 0u);
    EXPECT_EQ(boot->count(emu::TransferKind::ChunkReport), 0u);
    EXPECT_EQ(boot->count(emu::TransferKind::FlagReply), 0u);
    EXPECT_EQ(boot->count(emu::TransferKind::AckRead), 0u);
    EXPECT_EQ(result->flags.raw, (Flags{0, 0, 0, 0}));
    EXPECT_FALSE(result->flags.code || result->flags.konst || result->flags.config || result->flags.flashboot);
    EXPECT_TRUE(result->wrote_flashboot && result->wrote_code && result->wrote_const && result->wrote_config);
    EXPECT_EQ(progress_of(*app).size(), 7u);
}

TEST_F(EngineFlash, FlagReplyNeedsTwelveBytes) {
    for (const std::size_t length : {std::size_t{11}, std::size_t{12}}) {
        emu::BootLoaderConfig config;
        config.flags = {Flags{0x01, 0, 0, 0}};
        config.flag_reply_length = length;
        plug_boot(config);
        auto result = flash(build_image({}), {});
        if (length == 11) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), "phản hồi cxxx chỉ 11 byte, cần >= 12");
        } else {
            EXPECT_TRUE(result) << result.error();
        }
    }
}

// --- faults and cancellation -------------------------------------------

TEST_F(EngineFlash, BadAcknowledgementOfChunkTwo) {
    emu::BootLoaderConfig config;
    config.ack_faults = {{"Code", 1, 0x0A, 256}};  // the second chunk to arrive is chunk 2
    plug_boot(config);
    auto result = flash(build_image({.code_len = 0x10000 + 10000}), {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Chunk 2 bad ACK: 0x0a");
    EXPECT_EQ(frame_tags(boot->state()), (Lines{"cxxx", "codedata"}));
    EXPECT_EQ(progress_of(*app), (std::vector<Progress>{{"Code", 1, 3, 4096, 10000}}));
}

TEST_F(EngineFlash, AcknowledgementNeedsNineBytes) {
    for (const std::size_t length : {std::size_t{8}, std::size_t{9}}) {
        emu::BootLoaderConfig config;
        config.ack_faults = {{"Const", 0, 0x55, length}};
        plug_boot(config);
        auto result = flash(build_image({}), {});
        if (length == 8) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), "phản hồi chunk quá ngắn");
        } else {
            EXPECT_TRUE(result) << result.error();
        }
    }
}

TEST_F(EngineFlash, StallInTheMiddleOfConstReturnsOnlyTheError) {
    plug_boot();
    // No FlashBoot: Code is 2 chunks (32 reports); stall report 4 of Const's second chunk.
    boot->add_fault({emu::TransferKind::ChunkReport, "", 32 + 16 + 4, 1, emu::FaultAction::Stall, {}});
    auto result = flash(build_image({}), {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Pipe error");
    const auto progress = progress_of(*app);
    ASSERT_EQ(progress.size(), 3u);  // Code's two chunks, Const's first
    EXPECT_EQ(progress.back(), (Progress{"Const", 1, 2, 4096, 6000}));
    EXPECT_EQ(boot->frame_count("upinfo"), 0u);
    EXPECT_EQ(boot->frame_count("cnfgdat"), 0u);
    EXPECT_NE(app->log_lines().back(), "Firmware upload complete - chip rebooting");
}

TEST_F(EngineFlash, CancelDuringTheReportsOfChunkFive) {
    plug_boot();
    // Code of 7 chunks; chunk 5 is the fifth to arrive (reports 64..79).
    // Report 72 is answered late, which leaves time to cancel in between.
    boot->add_fault({emu::TransferKind::ChunkReport, "", 72, 1, emu::FaultAction::Late, emu::Millis(400)});
    std::thread canceller([&] {
        emu::Testbed::wait_until([&] { return boot->count(emu::TransferKind::ChunkReport) >= 73; }, emu::Millis(20000));
        cancel->set();
    });
    auto result = flash(build_image({.code_len = 0x10000 + 6 * 4096 + 1}), {});
    canceller.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Upload cancelled");
    EXPECT_EQ(boot->count(emu::TransferKind::ChunkReport), 73u);  // report 73 was never sent
    EXPECT_EQ(boot->count(emu::TransferKind::AckRead), 4u);
    const auto progress = progress_of(*app);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().index, 4u);
}

TEST_F(EngineFlash, CancelBeforeTheFirstFrame) {
    cancel->set();
    auto result = flash(build_image({}), {.allow_flashboot = true});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Upload cancelled");
    EXPECT_EQ(boot->count(emu::TransferKind::Frame), 0u);
    EXPECT_TRUE(app->payloads("upload-flags").empty());
}

// Every line of a full flash, word for word and in order; the trace lines
// show the first 24 bytes of the frames the boot loader received.
TEST_F(EngineFlash, EveryLogLineOfAFullFlash) {
    const Bytes file = build_image({});
    auto result = flash(file, {.allow_flashboot = true});
    ASSERT_TRUE(result) << result.error();
    const auto state = boot->state();
    std::size_t frame = 0;
    const auto trace = [&](const char* tag) {
        EXPECT_EQ(state.frames.at(frame).tag, tag);
        const Bytes& bytes = state.frames.at(frame++).bytes;
        return format("-> {:<8} [{}...]", tag, hex_text(ByteView(bytes.data(), 24)));
    };
    const auto section_lines = [](const std::string& label, std::size_t length) {
        const std::uint64_t n = chunk_count(length);
        return Lines{format("{}: {} byte, {} chunk; ghi chunk 1..{} trước, chunk 0 cuối", label, length, n, n - 1),
                     label + ": ghi chunk 0 (cuối cùng)", format("{}: xong {} chunk", label, n)};
    };
    const auto mini = build_flashboot_mini_mva(info, file);
    ASSERT_TRUE(mini);
    const std::string all = "flags [55 55 55 55] Code=true Const=true Config=true FBoot=true";

    Lines want = result->basic.warnings;
    want.push_back("thân BASIC 56 byte: " + hex_text(result->basic.bytes));
    const Lines head{trace("cxxx"), "BASIC_CMD: " + all,
                     format("FlashBoot mini-MVA {} byte ({} raw + {} hdr + 4 CRC), CRC=0x{:04X}", mini->bytes.size(),
                            mini->raw_len, mini->hdr_len, mini->crc),
                     trace("bootdat"), "chờ xoá flash 200 ms"};
    want.insert(want.end(), head.begin(), head.end());
    const auto append = [&](const Lines& lines) { want.insert(want.end(), lines.begin(), lines.end()); };
    append(section_lines("FlashBoot", mini->bytes.size()));
    append({trace("cxxx"), "Post-FlashBoot BASIC_CMD: " + all, trace("codedata"), "chờ xoá flash 6 ms"});
    append(section_lines("Code", 5000));
    append({trace("cxxx"), "Pre-Const BASIC_CMD: " + all, trace("constdat"), "chờ xoá flash 6 ms"});
    append(section_lines("Const", 6000));
    append({trace("cxxx"), "Config BASIC_CMD: " + all, trace("cnfgdat"), "chờ xoá flash 3 ms"});
    append(section_lines("Config", 100));
    append({trace("upinfo"), "Firmware upload complete - chip rebooting"});
    EXPECT_EQ(app->log_lines(), want);
    for (const auto& p : app->payloads("flash-log")) {
        const bool warning = std::find(result->basic.warnings.begin(), result->basic.warnings.end(),
                                       p.at("msg").get<std::string>()) != result->basic.warnings.end();
        EXPECT_EQ(p.at("level"), warning ? "warn" : "info") << p.at("msg");
    }
}

// The dual-bank window after FlashBoot: 4 s before the next query for the
// markers 0x46 and 0xFF, nothing for any other marker or none.
TEST_F(EngineFlash, DualBankWindowAfterFlashBoot) {
    struct Case { std::optional<std::uint8_t> marker; bool window; };
    const Case cases[] = {{0x46, true}, {0xFF, true}, {0x00, false}, {std::nullopt, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.marker ? static_cast<int>(*c.marker) : -1);
        emu::BootLoaderConfig config;
        config.flags = {Flags{0x00, 0x00, 0x00, 0x55}, Flags{0x01, 0x00, 0x00, 0x00}};  // FlashBoot only
        plug_boot(config);
        auto result = flash(build_image({.dual_bank_marker = c.marker}), {.allow_flashboot = true});
        ASSERT_TRUE(result) << result.error();
        EXPECT_TRUE(result->wrote_flashboot);
        EXPECT_EQ(result->skipped, (Lines{"Code (cờ tắt)", "Const (cờ tắt)", "Config (cờ tắt)"}));

        // From FlashBoot's last acknowledgement to the next frame.
        const auto transfers = boot->transfers();
        std::optional<emu::TimePoint> last_ack, next_frame;
        for (const auto& t : transfers) {
            if (t.kind == emu::TransferKind::AckRead) last_ack = t.at;
            if (t.kind == emu::TransferKind::Frame && last_ack && !next_frame) next_frame = t.at;
        }
        ASSERT_TRUE(last_ack && next_frame);
        const auto gap = *next_frame - *last_ack;

        const Lines lines = app->log_lines();
        const auto done = std::find_if(lines.begin(), lines.end(),
                                       [](const std::string& l) { return l.starts_with("FlashBoot: xong"); });
        ASSERT_NE(done, lines.end());
        if (c.window) {
            EXPECT_GE(gap, std::chrono::milliseconds(4000));
            EXPECT_EQ(*(done + 1), "chờ cửa sổ dual-bank 4000 ms");
        } else {
            EXPECT_LT(gap, std::chrono::milliseconds(4000));
            EXPECT_FALSE(contains(lines, "chờ cửa sổ dual-bank 4000 ms"));
            EXPECT_TRUE((done + 1)->starts_with("-> cxxx"));
        }
    }
}

TEST_F(EngineFlash, UnansweredFlagQueryTimesOut) {
    plug_boot();
    boot->add_fault({emu::TransferKind::FlagReply, "", 1, 1, emu::FaultAction::NoAnswer, {}});
    auto result = flash(build_image({}), {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Operation timed out");
    EXPECT_EQ(frame_tags(boot->state()), (Lines{"cxxx", "codedata", "cxxx"}));
}

// A cancellation during one of the engine's pauses takes effect at the next
// frame or report. The flag is set from the boot loader's side while it
// answers the transfer named, before the engine sees the answer.
TEST_F(EngineFlash, CancelDuringThePauses) {
    struct Case {
        const char* name;
        emu::TransferKind kind;
        std::string tag;
        std::size_t nth;  // of the transfers of that kind (and tag), from 0
        std::optional<std::uint8_t> marker;
        bool succeeds;
        Lines frames;
        std::size_t chunk_reports;
    };
    // Without a dual-bank marker: FlashBoot 2 chunks, Code 2, Const 2, Config 1.
    const Case cases[] = {
        {"FlashBoot erase wait", emu::TransferKind::Frame, "bootdat", 0, {}, false, {"cxxx", "bootdat"}, 0},
        {"dual-bank window", emu::TransferKind::AckRead, "", 1, 0x46, false, {"cxxx", "bootdat"}, 32},
        {"Const erase wait", emu::TransferKind::Frame, "constdat", 0, {}, false,
         {"cxxx", "bootdat", "cxxx", "codedata", "cxxx", "constdat"}, 64},
        {"pause before the finish", emu::TransferKind::AckRead, "", 6, {}, true,
         {"cxxx", "bootdat", "cxxx", "codedata", "cxxx", "constdat", "cxxx", "cnfgdat"}, 112},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        plug_boot();
        cancel = std::make_shared<CancelFlag>();
        auto seen = std::make_shared<std::size_t>(0);
        boot->set_transfer_hook([c, seen, flag = cancel](const emu::TransferRecord& r) {
            if (r.kind != c.kind || (!c.tag.empty() && r.tag != c.tag)) return;
            if ((*seen)++ == c.nth) flag->set();
        });
        auto result = flash(build_image({.dual_bank_marker = c.marker}), {.allow_flashboot = true});
        EXPECT_EQ(frame_tags(boot->state()), c.frames);
        EXPECT_EQ(boot->count(emu::TransferKind::ChunkReport), c.chunk_reports);
        if (c.succeeds) {
            ASSERT_TRUE(result) << result.error();
            EXPECT_TRUE(result->wrote_config);
            const Lines lines = app->log_lines();
            ASSERT_GE(lines.size(), 2u);
            EXPECT_EQ(lines[lines.size() - 2], "Finish cmd ignored (chip rebooting): Upload cancelled");
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), "Upload cancelled");
        }
    }
}

}  // namespace
}  // namespace tonvexa
