// Chunking, order, progress and pauses of a section, walked as in a dry run
// (the same path as a real upload without the transfers).
#include "proto/section_upload.hpp"

#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "recording_app.hpp"

namespace tonvexa {
namespace {

using testing::RecordingApp;
using testing::UnusedPipe;

struct Step { std::uint64_t index, total, done, length; };

std::vector<Step> progress_steps(const RecordingApp& app, const std::string& label) {
    std::vector<Step> steps;
    for (const auto& p : app.payloads("flash-progress")) {
        EXPECT_EQ(p.at("label"), label);
        steps.push_back({p.at("chunk_index").get<std::uint64_t>(), p.at("total_chunks").get<std::uint64_t>(),
                         p.at("bytes_done").get<std::uint64_t>(), p.at("bytes_total").get<std::uint64_t>()});
    }
    return steps;
}

bool operator==(const Step& a, const Step& b) {
    return a.index == b.index && a.total == b.total && a.done == b.done && a.length == b.length;
}

void PrintTo(const Step& s, std::ostream* os) {
    *os << "(" << s.index << ", " << s.total << ", " << s.done << ", " << s.length << ")";
}

TEST(ChunkOrder, OneToLastThenZero) {
    EXPECT_EQ(chunk_order(0), (std::vector<std::uint64_t>{}));
    EXPECT_EQ(chunk_order(1), (std::vector<std::uint64_t>{0}));
    EXPECT_EQ(chunk_order(3), (std::vector<std::uint64_t>{1, 2, 0}));
    EXPECT_EQ(chunk_count(0), 0u);
    EXPECT_EQ(chunk_count(1), 1u);
    EXPECT_EQ(chunk_count(4096), 1u);
    EXPECT_EQ(chunk_count(4097), 2u);
}

TEST(FlashProgressRecord, MembersInOrder) {
    EXPECT_EQ(json_text(write_flash_progress_json({"Const", 0, 3, 10000, 10000})),
              R"({"label":"Const","chunk_index":0,"total_chunks":3,"bytes_done":10000,"bytes_total":10000})");
}

struct DryUpload : ::testing::Test {
    std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
    CancelFlagPtr cancel = std::make_shared<CancelFlag>();
    UnusedPipe pipe;
    FlashContext ctx{cancel, app, true};
};

TEST_F(DryUpload, ProgressOfEachLength) {
    struct Case { std::size_t length; std::vector<Step> steps; };
    const Case cases[] = {
        {1, {{0, 1, 1, 1}}},
        {4096, {{0, 1, 4096, 4096}}},
        {4097, {{1, 2, 4096, 4097}, {0, 2, 4097, 4097}}},
        {10000, {{1, 3, 4096, 10000}, {2, 3, 8192, 10000}, {0, 3, 10000, 10000}}},
    };
    for (const auto& c : cases) {
        auto local = std::make_shared<RecordingApp>();
        FlashContext local_ctx{cancel, local, true};
        ASSERT_TRUE(upload_section(local_ctx, pipe, "Code", Bytes(c.length, 0xAA)));
        EXPECT_EQ(progress_steps(*local, "Code"), c.steps) << c.length;
    }
}

TEST_F(DryUpload, LogLinesAndPausesOfAThreeChunkSection) {
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(upload_section(ctx, pipe, "Const", Bytes(10000, 1)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(240));
    EXPECT_EQ(app->log_lines(), (std::vector<std::string>{
        "Const: 10000 byte, 3 chunk; ghi chunk 1..2 trước, chunk 0 cuối",
        "Const: ghi chunk 0 (cuối cùng)",
        "Const: xong 3 chunk",
    }));
    // The line of chunk 0 comes after the progress of the last other chunk.
    const auto events = app->events();
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events[3].payload.at("msg"), "Const: ghi chunk 0 (cuối cùng)");
    EXPECT_EQ(events[2].payload.at("chunk_index"), 2);
}

TEST_F(DryUpload, SingleByteNamesTheRangeOneToZero) {
    ASSERT_TRUE(upload_section(ctx, pipe, "Config", Bytes(1, 7)));
    EXPECT_EQ(app->log_lines().front(), "Config: 1 byte, 1 chunk; ghi chunk 1..0 trước, chunk 0 cuối");
}

TEST_F(DryUpload, EmptySectionWarnsAndSendsNoEvent) {
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(upload_section(ctx, pipe, "Config", {}));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[warn] Config: rỗng, bỏ qua\n");
    EXPECT_TRUE(app->payloads("flash-progress").empty());
    EXPECT_EQ(app->log_lines(), (std::vector<std::string>{"Config: rỗng, bỏ qua"}));
}

TEST_F(DryUpload, WithoutHandleNoEventButStandardError) {
    FlashContext quiet{cancel, nullptr, true};
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(upload_section(quiet, pipe, "Code", Bytes(5000, 0)));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[info] Code: 5000 byte, 2 chunk; ghi chunk 1..1 trước, chunk 0 cuối\n"
              "[info] Code: ghi chunk 0 (cuối cùng)\n"
              "[info] Code: xong 2 chunk\n");
}

// Sets the cancel flag when the n-th progress event of the walk is emitted,
// so the cancel lands at a known point whatever the machine's load.
class CancelAtProgress : public RecordingApp {
public:
    CancelAtProgress(CancelFlagPtr flag, std::size_t at) : flag_(std::move(flag)), at_(at) {}
    Result<void> emit(std::string_view name, const Json& payload) override {
        auto result = RecordingApp::emit(name, payload);
        if (name == "flash-progress" && ++seen_ == at_) flag_->set();
        return result;
    }

private:
    CancelFlagPtr flag_;
    std::size_t at_;
    std::size_t seen_ = 0;
};

TEST_F(DryUpload, CancelStopsWithinAChunk) {
    auto cancelling = std::make_shared<CancelAtProgress>(cancel, 3);
    FlashContext cancel_ctx{cancel, cancelling, true};
    auto done = upload_section(cancel_ctx, pipe, "Code", Bytes(40960, 0));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "Upload cancelled");
    // Cancelled in the middle: the three chunks before the cancel went out,
    // none after it.
    EXPECT_EQ(progress_steps(*cancelling, "Code").size(), 3u);
}

TEST_F(DryUpload, CancelledBeforeTheFirstChunk) {
    cancel->set();
    auto done = upload_section(ctx, pipe, "Code", Bytes(10, 0));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "Upload cancelled");
    EXPECT_TRUE(app->payloads("flash-progress").empty());
}

}  // namespace
}  // namespace tonvexa
