#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/text.hpp"

namespace {

namespace text = base::text;
using namespace std::string_literals;

const std::string fffd = "\xEF\xBF\xBD";

TEST(Text, TrimRemovesEveryWhiteSpaceCharacter) {
    struct Case {
        std::string input;
        std::string trimmed;
    };
    const Case cases[] = {
        {" \t\n\r\v\fx \x20", "x"},
        {"\u3000x\u3000", "x"},
        {"\u0085\u00A0x y\u00A0\u0085", "x y"},
        {"\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200Ax", "x"},
        {"x\u2028\u2029\u202F\u205F", "x"},
        {"\u200Bx\u200B", "\u200Bx\u200B"},  // zero width space is not White_Space
        {"\uFEFFx", "\uFEFFx"},              // nor is the byte-order mark
        {"   ", ""},
        {"", ""},
        {"\xC2 x \xA0", "\xC2 x \xA0"},  // broken sequences stay
        {"\xF0\u3000", "\xF0"},
    };
    for (const Case& c : cases) EXPECT_EQ(text::trim(c.input), c.trimmed) << c.input;
    EXPECT_EQ(text::trim_start(" \u00A0x "), "x ");
    EXPECT_EQ(text::trim_end(" x\u3000 "), " x");
}

TEST(Text, Utf8ValidityAndLossyDecoding) {
    struct Case {
        std::string input;
        std::string lossy;
    };
    const Case cases[] = {
        {"", ""},
        {"plain ascii", "plain ascii"},
        {"\u00E9\u20AC\U0001F600\uFFFF\U0010FFFF", "\u00E9\u20AC\U0001F600\uFFFF\U0010FFFF"},
        // The standard's example: one replacement per maximal subpart.
        {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "a" + fffd + fffd + fffd + "b" + fffd + "c" + fffd + fffd + "d"},
        {"\xC0\xAF", fffd + fffd},                       // overlong
        {"\xE0\x80\xAF", fffd + fffd + fffd},             // overlong
        {"\xED\xA0\x80", fffd + fffd + fffd},             // surrogate
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
        {"x\xF0\x9F\x98", "x" + fffd},                    // cut off at the end
        {"\xF5\xFF", fffd + fffd},
        {"a\0b"s, "a\0b"s},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(text::from_utf8_lossy(c.input), c.lossy) << c.input;
        EXPECT_EQ(text::is_valid_utf8(c.input), c.input == c.lossy) << c.input;
    }
}

TEST(Text, Utf16Conversion) {
    for (const std::string& s : {""s, "abc"s, "\u00FCn\u00EF"s, "\u20AC"s, "\U0001F600 x"s, "\U0010FFFF"s, "a\0b"s}) {
        EXPECT_EQ(text::from_utf16(text::to_utf16(s)), s) << s;
    }
    EXPECT_EQ(text::to_utf16("\U0001F600"), u"\xD83D\xDE00");
    EXPECT_EQ(text::to_utf16("a\xFF"), u"a\xFFFD");

    struct Case {
        std::u16string input;
        std::string utf8;
    };
    const Case unpaired[] = {
        {u"\xD800x", fffd + "x"},
        {u"x\xDC00", "x" + fffd},
        {u"\xDC00\xD800", fffd + fffd},
        {u"\xD83D", fffd},
    };
    for (const Case& c : unpaired) EXPECT_EQ(text::from_utf16(c.input), c.utf8);
}

TEST(Text, AsciiLower) {
    EXPECT_EQ(text::ascii_lower("UNINS000.EXE"), "unins000.exe");
    EXPECT_EQ(text::ascii_lower("\u00C4Bc-XYZ@[`{"), "\u00C4bc-xyz@[`{");
}

TEST(Text, Base64OfTheStandardsVectors) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
        {std::string("\0\xFF\xFE\x80", 4), "AP/+gA=="},
    };
    for (const auto& [bytes, encoded] : cases) EXPECT_EQ(text::base64(bytes), encoded) << bytes;
}

}  // namespace
