// Decoding arguments by key: the accepted values of each type, and the exact
// texts of a missing key, a bad value and a bytes payload.
#include <gtest/gtest.h>

#include "shell/args.hpp"

namespace tonvexa {
namespace {

Call make_call(std::string name, CallPayload payload) {
    Call call;
    call.name = std::move(name);
    call.payload = std::move(payload);
    return call;
}

template <class T>
Result<T> decode(const Json& args, std::string_view key = "v") {
    return decode_arg<T>(make_call("cmd", args), key);
}

TEST(Args, MissingKeyText) {
    Call call = make_call("get_report", Json{{"bus", 1}, {"address", 2}, {"kind", "input"}});
    EXPECT_EQ(decode_arg<std::uint64_t>(call, "len"),
              Result<std::uint64_t>(fail("invalid args `len` for command `get_report`: command get_report missing "
                                         "required key len")));
    // Keys are exact and case-sensitive.
    Call upper = make_call("get_report", Json{{"Len", 4}});
    EXPECT_FALSE(decode_arg<std::uint64_t>(upper, "len").has_value());
}

TEST(Args, BytesPayloadText) {
    Call call = make_call("get_report", Bytes{1, 2, 3});
    EXPECT_EQ(decode_arg<std::uint8_t>(call, "bus"),
              Result<std::uint8_t>(fail("invalid args `bus` for command `get_report`: command get_report expected a "
                                        "value for key bus but the IPC call used a bytes payload")));
    // An optional argument cannot be read from bytes either.
    EXPECT_FALSE(decode_arg<std::optional<std::uint16_t>>(call, "vendorId").has_value());
}

TEST(Args, UnsignedRanges) {
    struct Case {
        Json value;
        bool u8_ok, u16_ok, u64_ok;
    } cases[] = {
        {0, true, true, true},
        {255, true, true, true},
        {256, false, true, true},
        {65535, false, true, true},
        {65536, false, false, true},
        {-1, false, false, false},
        {1.5, false, false, false},
        {1.0, false, false, false},
        {"1", false, false, false},
        {true, false, false, false},
        {nullptr, false, false, false},
        {Json::array({1}), false, false, false},
        {Json(std::numeric_limits<std::uint64_t>::max()), false, false, true},
    };
    for (const Case& c : cases) {
        Json args = {{"v", c.value}};
        EXPECT_EQ(decode<std::uint8_t>(args).has_value(), c.u8_ok) << c.value;
        EXPECT_EQ(decode<std::uint16_t>(args).has_value(), c.u16_ok) << c.value;
        EXPECT_EQ(decode<std::uint64_t>(args).has_value(), c.u64_ok) << c.value;
    }
    EXPECT_EQ(*decode<std::uint8_t>({{"v", 255}}), 255);
}

TEST(Args, ReaderMessages) {
    struct Case {
        Json value;
        const char* text;
    } cases[] = {
        {256, "invalid args `bus` for command `cmd`: invalid value: integer `256`, expected u8"},
        {-1, "invalid args `bus` for command `cmd`: invalid value: integer `-1`, expected u8"},
        {1.5, "invalid args `bus` for command `cmd`: invalid type: floating point `1.5`, expected u8"},
        {"1", "invalid args `bus` for command `cmd`: invalid type: string \"1\", expected u8"},
        {nullptr, "invalid args `bus` for command `cmd`: invalid type: null, expected u8"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decode<std::uint8_t>({{"bus", c.value}}, "bus"), Result<std::uint8_t>(fail(c.text))) << c.value;
    }
    EXPECT_EQ(decode<std::string>({{"v", 3}}).error(),
              "invalid args `v` for command `cmd`: invalid type: integer `3`, expected a string");
}

TEST(Args, ListsTextsAndOptionals) {
    EXPECT_EQ(*decode<Bytes>({{"v", {0, 7, 255}}}), (Bytes{0, 7, 255}));
    EXPECT_EQ(*decode<Bytes>({{"v", Json::array()}}), Bytes{});
    EXPECT_EQ(decode<Bytes>({{"v", {1, 256}}}).error(),
              "invalid args `v` for command `cmd`: invalid value: integer `256`, expected u8");
    EXPECT_FALSE(decode<Bytes>({{"v", "0102"}}).has_value());
    EXPECT_EQ(*decode<std::vector<std::string>>({{"v", {"1:2", "3:4"}}}), (std::vector<std::string>{"1:2", "3:4"}));
    EXPECT_FALSE(decode<std::vector<std::string>>({{"v", {"1:2", 3}}}).has_value());
    EXPECT_EQ(*decode<std::string>({{"v", "tiếng Việt"}}), "tiếng Việt");

    using OptU16 = std::optional<std::uint16_t>;
    EXPECT_EQ(*decode<OptU16>(Json::object()), OptU16());
    EXPECT_EQ(*decode<OptU16>({{"v", nullptr}}), OptU16());
    EXPECT_EQ(*decode<OptU16>({{"v", 0x2244}}), OptU16(0x2244));
    EXPECT_FALSE(decode<OptU16>({{"v", 70000}}).has_value());
    EXPECT_FALSE(decode<OptU16>({{"v", "x"}}).has_value());
}

TEST(Args, ExtraMembersAreIgnored) {
    EXPECT_EQ(*decode<std::uint8_t>({{"state", "x"}, {"v", 3}, {"other", {1, 2}}}), 3);
}

struct Options {
    bool dry_run = false;
};

}  // namespace

template <>
struct ArgTraits<Options> {
    static constexpr bool optional = false;
    static Result<Options> from_json(const Json& v) {
        if (!v.is_object()) return fail(invalid_type_text(v, "struct Options"));
        Options o;
        if (auto it = v.find("dry_run"); it != v.end()) {
            auto b = ArgTraits<bool>::from_json(*it);
            if (!b) return fail(b.error());
            o.dry_run = *b;
        }
        return o;
    }
};

namespace {

TEST(Args, RecordsOfTheirOwn) {
    EXPECT_TRUE(decode<Options>({{"v", {{"dry_run", true}}}})->dry_run);
    EXPECT_EQ(decode<Options>({{"v", 1}}).error(),
              "invalid args `v` for command `cmd`: invalid type: integer `1`, expected struct Options");
}

struct Counter {
    int n = 0;
};

TEST(Args, SharedStateComesFromTheRegistry) {
    Call call = make_call("cancel_flash", Json::object());
    EXPECT_EQ(decode_state<Counter>(call).error(), state_not_registered_text("state", "cancel_flash"));
}

}  // namespace
}  // namespace tonvexa
