#include "common/json.hpp"

#include <cmath>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

namespace tonvexa {
namespace {

TEST(JsonF32, ShortestRoundTripText) {
    struct Case { float in; const char* text; };
    const Case cases[] = {
        {0.1f, "0.1"},
        {-100.0f, "-100.0"},
        {-6.0206f, "-6.0206"},
        {-0.0f, "-0.0"},
        {186.64f, "186.64"},
        {std::numeric_limits<float>::infinity(), "null"},
        {-std::numeric_limits<float>::infinity(), "null"},
        {std::numeric_limits<float>::quiet_NaN(), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(json_text(json_f32(c.in)), c.text) << c.text;
}

TEST(JsonF32, EveryTextReadsBackAsTheSameFloat) {
    for (float f : {-138.47f, 54.1854f, 1e-30f, 3.4028235e38f, -0.5f}) {
        const std::string text = json_text(json_f32(f));
        EXPECT_EQ(std::strtof(text.c_str(), nullptr), f) << text;
    }
}

TEST(JsonRecords, MemberOrderIntegersOptionalsAndBytes) {
    Json j;
    j["zeta"] = std::uint64_t{18446744073709551615ull};
    j["alpha"] = json_optional(std::optional<int>{});
    j["mid"] = json_optional(std::optional<int>{7});
    const std::uint8_t raw[] = {1, 0, 255};
    j["raw"] = json_bytes(raw);
    EXPECT_EQ(json_text(j), R"({"zeta":18446744073709551615,"alpha":null,"mid":7,"raw":[1,0,255]})");
}

}  // namespace
}  // namespace tonvexa

namespace tonvexa {
namespace {

TEST(JsonDepth, NestingIsCountedOutsideStringsOnly) {
    struct Case {
        std::string text;
        std::size_t depth;
    } cases[] = {
        {"1", 0},
        {"[]", 1},
        {R"({"a": [1, {"b": []}]})", 4},
        {R"(["[[[[", "{{{"])", 1},
        {R"(["\"[[[", "\\", [[]]])", 3},
        {"[[]][[[]]]", 3},
        {"]]]][", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(json_text_depth(c.text), c.depth) << c.text;
}

TEST(JsonDepth, ParseRefusesWhatIsNestedTooDeep) {
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    ASSERT_TRUE(parse_json(nested(max_json_depth)));
    for (std::size_t depth : {max_json_depth + 1, std::size_t{1'000'000}}) {
        const auto r = parse_json(nested(depth));
        ASSERT_FALSE(r) << depth;
        EXPECT_EQ(r.error(), "the message is nested deeper than 128 levels");
    }
    const auto bad = parse_json("[1,");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error(), json_too_deep_text(max_json_depth));
}

}  // namespace
}  // namespace tonvexa
