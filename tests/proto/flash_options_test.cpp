// Decoding of flash_mva's "options" argument: both forms, exact names, and
// the refusals with their expectation texts.
#include "proto/flash_options.hpp"

#include <gtest/gtest.h>

namespace tonvexa {
namespace {

constexpr const char* kWrap = "invalid args `options` for command `flash_mva`: ";

TEST(FlashOptionsArgument, AcceptedForms) {
    struct Case { const char* options; FlashOptions expected; };
    const Case cases[] = {
        {R"({})", {}},
        {R"([])", {}},
        {R"({"dry_run":true})", {true, false, false}},
        {R"({"dry_run":true,"speed":"fast"})", {true, false, false}},
        {R"({"allow_flashboot":true,"ignore_flags":true})", {false, true, true}},
        {R"({"dry_run":false,"allow_flashboot":false,"ignore_flags":true})", {false, false, true}},
        {R"({"Dry_Run":true,"DRY_RUN":true,"dry_run ":true})", {}},
        {R"({"other":null})", {}},
        {R"([true])", {true, false, false}},
        {R"([false,true])", {false, true, false}},
        {R"([true,true,true])", {true, true, true}},
        {R"([false,false,true])", {false, false, true}},
    };
    for (const auto& c : cases) {
        Json args = Json::object();
        args["bus"] = 1;
        args["options"] = Json::parse(c.options);
        auto got = read_flash_options_argument(args);
        ASSERT_TRUE(got) << c.options << ": " << got.error();
        EXPECT_EQ(*got, c.expected) << c.options;
    }
}

TEST(FlashOptionsArgument, Refusals) {
    struct Case { const char* options; const char* message; };
    const Case cases[] = {
        {R"({"dry_run":"yes"})", R"(invalid type: string "yes", expected a boolean)"},
        {R"({"ignore_flags":null})", "invalid type: null, expected a boolean"},
        {R"({"allow_flashboot":1})", "invalid type: integer `1`, expected a boolean"},
        {R"([1])", "invalid type: integer `1`, expected a boolean"},
        {R"([true,null])", "invalid type: null, expected a boolean"},
        {R"([true,true,true,false])", "invalid length 4, expected fewer elements in array"},
        // The first three are read before the length is refused.
        {R"([true,true,3,false])", "invalid type: integer `3`, expected a boolean"},
        {R"([true,true,true,"x",5])", "invalid length 5, expected fewer elements in array"},
        {"null", "invalid type: null, expected struct FlashOptions"},
        {"true", "invalid type: boolean `true`, expected struct FlashOptions"},
        {"5", "invalid type: integer `5`, expected struct FlashOptions"},
        {"-2", "invalid type: integer `-2`, expected struct FlashOptions"},
        {"1.5", "invalid type: floating point `1.5`, expected struct FlashOptions"},
        {R"("dry_run")", R"(invalid type: string "dry_run", expected struct FlashOptions)"},
    };
    for (const auto& c : cases) {
        Json args = Json::object();
        args["options"] = Json::parse(c.options);
        auto got = read_flash_options_argument(args);
        ASSERT_FALSE(got) << c.options;
        EXPECT_EQ(got.error(), std::string(kWrap) + c.message) << c.options;
    }
}

TEST(FlashOptionsArgument, MissingKey) {
    for (const char* args : {R"({})", R"({"Options":{}})", "null"}) {
        auto got = read_flash_options_argument(Json::parse(args));
        ASSERT_FALSE(got) << args;
        EXPECT_EQ(got.error(), std::string(kWrap) + "command flash_mva missing required key options");
    }
}

TEST(FlashOptionsArgument, ExpectationText) {
    EXPECT_EQ(flash_options_expected_text(), "struct FlashOptions");
}

}  // namespace
}  // namespace tonvexa
