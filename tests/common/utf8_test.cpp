#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tonvexa {
namespace {

TEST(Utf8Lossy, KeepsWellFormedTextAndReplacesEachBadByte) {
    const std::string r = "\xEF\xBF\xBD";
    const struct {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"plain ascii", "plain ascii"},
        {"Tiếng Việt \xF0\x9F\x8E\xB5", "Tiếng Việt \xF0\x9F\x8E\xB5"},  // 2-, 3- and 4-byte forms
        {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},                      // U+10FFFF, the last one
        {"a\xFFz", "a" + r + "z"},                                      // never a lead byte
        {"\x80", r},                                                    // stray continuation
        {"\xC0\xAF", r + r},                                            // overlong "/"
        {"\xE0\x80\xAF", r + r + r},                                    // overlong, three bytes
        {"\xED\xA0\x80", r + r + r},                                    // a surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},                            // past U+10FFFF
        {"\xE2\x82", r + r},                                            // cut off at the end
        {"\xE2\x82x", r + r + "x"},                                     // cut off mid-text
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << testing::PrintToString(c.in);
}

}  // namespace
}  // namespace tonvexa
