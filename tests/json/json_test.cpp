#include "base/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

struct Inner {
    double amount = 0;
    std::string currency;
    static constexpr std::string_view json_name = "Inner";
    static constexpr auto json_fields() {
        return std::tuple{base::json::field("amount", &Inner::amount), base::json::field("currency", &Inner::currency)};
    }
};

struct Sample {
    std::uint8_t schema = 0;
    std::string name;
    bool flag = false;
    std::uint64_t size = 0;
    Inner price;
    std::vector<std::string> tags;
    std::map<std::string, std::int32_t> counts;
    std::optional<std::string> note;
    static constexpr std::string_view json_name = "Sample";
    static constexpr auto json_fields() {
        return std::tuple{base::json::field("schema", &Sample::schema), base::json::field("name", &Sample::name),
                          base::json::field("flag", &Sample::flag),     base::json::field("size", &Sample::size),
                          base::json::field("price", &Sample::price),   base::json::field("tags", &Sample::tags),
                          base::json::field("counts", &Sample::counts), base::json::field("note", &Sample::note)};
    }
};

// A record whose missing keys keep the target's value.
struct Defaults {
    std::uint8_t schema = 3;
    std::string language = "en";
    bool enabled = true;
    static constexpr std::string_view json_name = "Defaults";
    static constexpr bool json_missing_keeps_value = true;
    static constexpr auto json_fields() {
        return std::tuple{base::json::field("schema", &Defaults::schema),
                          base::json::field("language", &Defaults::language),
                          base::json::field("enabled", &Defaults::enabled)};
    }
};

const std::string good_body =
    R"("schema":1,"name":"n","flag":true,"size":5,"price":{"amount":1.5,"currency":"EUR"},"tags":[],"counts":{},"note":null)";

struct ReadCase {
    const char* what;
    std::string input;
    const char* error;  // nullptr: accepted; else a fragment of the error text
};

class JsonReadTable : public ::testing::TestWithParam<ReadCase> {};

TEST_P(JsonReadTable, AcceptsOrRefuses) {
    const ReadCase& c = GetParam();
    auto result = base::json::read<Sample>(c.input);
    if (c.error == nullptr) {
        EXPECT_TRUE(result.has_value()) << c.what << ": " << (result ? "" : result.error());
    } else {
        ASSERT_FALSE(result.has_value()) << c.what;
        EXPECT_NE(result.error().find(c.error), std::string::npos) << c.what << ": got " << result.error();
        EXPECT_NE(result.error().find(" at line "), std::string::npos) << result.error();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, JsonReadTable,
    ::testing::Values(
        ReadCase{"plain", "{" + good_body + "}", nullptr},
        ReadCase{"white space around", " \t\r\n{" + good_body + "}\r\n", nullptr},
        ReadCase{"unknown member skipped whole", "{" + good_body + R"(,"extra":{"a":[1,{"b":null}],"a":2})" + "}",
                 nullptr},
        ReadCase{"optional member missing", R"({"schema":1,"name":"n","flag":true,"size":5,"price":{"amount":1,"currency":"E"},"tags":[],"counts":{}})",
                 nullptr},
        ReadCase{"array form", R"([1,"n",true,5,[2,"EUR"],["a"],{"x":1},"z"])", nullptr},
        ReadCase{"byte-order mark", "\xEF\xBB\xBF{" + good_body + "}", "expected value"},
        ReadCase{"second value", "{" + good_body + "} {}", "trailing characters"},
        ReadCase{"NUL after the value", std::string("{" + good_body + "}") + std::string(1, '\0') + "x",
                 "trailing characters"},
        ReadCase{"empty", "", "EOF while parsing"},
        ReadCase{"cut off", "{" + good_body, "EOF while parsing"},
        ReadCase{"not JSON", "<html>", "expected value"},
        ReadCase{"key twice", "{" + good_body + R"(,"name":"n")" + "}", "duplicate field `name`"},
        ReadCase{"unknown key twice", "{" + good_body + R"(,"x":1,"x":1)" + "}", "duplicate field `x`"},
        ReadCase{"missing key", R"({"schema":1})", "missing field `name`"},
        ReadCase{"case differs", "{" + good_body + R"(,"Name":"x")" + "}", nullptr},
        ReadCase{"null is not a text", R"({"schema":1,"name":null})", "invalid type: null, expected a string"},
        ReadCase{"string for a flag", R"({"schema":1,"name":"n","flag":"yes"})",
                 "invalid type: string \"yes\", expected a boolean"},
        ReadCase{"fraction for an integer", R"({"schema":1.0})", "invalid type: floating point `1.0`, expected u8"},
        ReadCase{"exponent for an integer", R"({"schema":1e0})", "expected u8"},
        ReadCase{"integer out of range", R"({"schema":256})", "invalid value: integer `256`, expected u8"},
        ReadCase{"negative unsigned", R"({"schema":-1})", "invalid value: integer `-1`, expected u8"},
        ReadCase{"u64 maximum",
                 R"({"schema":1,"name":"n","flag":true,"size":18446744073709551615,"price":{"amount":1,"currency":"E"},"tags":[],"counts":{}})",
                 nullptr},
        ReadCase{"u64 overflow", R"({"schema":1,"name":"n","flag":true,"size":18446744073709551616})",
                 "expected u64"},
        ReadCase{"double too large", R"({"schema":1,"name":"n","flag":true,"size":1,"price":{"amount":1e400}})",
                 "number out of range"},
        ReadCase{"record of wrong type", R"({"schema":1,"name":"n","flag":true,"size":1,"price":"EUR"})",
                 "expected struct Inner"},
        ReadCase{"array too long", R"([1,"n",true,5,[2,"EUR"],[],{},null,1])", "invalid length 9, expected struct Sample with 8 elements"},
        ReadCase{"array too short", R"([1,"n"])", "invalid length 2"},
        ReadCase{"invalid UTF-8", "{\"schema\":1,\"name\":\"\xFF\"}", "at line"},
        ReadCase{"lone surrogate escape", R"({"schema":1,"name":"\udc00"})", "at line"},
        ReadCase{"map keeps later key",
                 R"({"schema":1,"name":"n","flag":true,"size":5,"price":{"amount":1,"currency":"E"},"tags":[],"counts":{"a":1,"a":2}})",
                 nullptr}));

TEST(JsonRead, ErrorGivesLineAndColumnOfTheValue) {
    auto result = base::json::read<Sample>("{\n  \"schema\": 1,\n  \"name\": 5\n}");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "invalid type: integer `5`, expected a string at line 3 column 11");
}

TEST(JsonRead, MapKeepsLaterOfEqualKeysInKeyOrder) {
    auto result = base::json::read<Sample>(
        R"({"schema":1,"name":"n","flag":true,"size":5,"price":{"amount":1,"currency":"E"},"tags":[],"counts":{"b":1,"a":1,"b":2}})");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(base::json::write(result->counts), R"({"a":1,"b":2})");
}

TEST(JsonRead, MissingKeysKeepTargetValuesWhereAllowed) {
    Defaults target;
    target.language = "de";
    ASSERT_TRUE(base::json::read_into(R"({"schema":2,"unknown":[1]})", target));
    EXPECT_EQ(target.schema, 2);
    EXPECT_EQ(target.language, "de");
    EXPECT_TRUE(target.enabled);

    Defaults short_array;
    ASSERT_TRUE(base::json::read_into(R"([4,"fr"])", short_array));
    EXPECT_EQ(short_array.schema, 4);
    EXPECT_EQ(short_array.language, "fr");
    EXPECT_TRUE(short_array.enabled);

    Defaults long_array;
    auto refused = base::json::read_into(R"([4,"fr",true,1])", long_array);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("invalid length 4, expected struct Defaults with 3 elements"), std::string::npos);
}

TEST(JsonRead, AmountsReadExactly) {
    struct Case {
        const char* text;
        double value;
    };
    for (const Case& c : {Case{"29", 29.0}, Case{"29.0", 29.0}, Case{"19.99", 19.99}, Case{"1e-400", 0.0},
                          Case{"-2.5E2", -250.0}, Case{"0.1", 0.1}, Case{"1.7976931348623157e308", 1.7976931348623157e308}}) {
        auto r = base::json::read<Inner>(std::string(R"({"amount":)") + c.text + R"(,"currency":"E"})");
        ASSERT_TRUE(r) << c.text << ": " << r.error();
        EXPECT_EQ(r->amount, c.value) << c.text;
    }
}

struct WriteCase {
    double value;
    const char* text;
};

TEST(JsonWrite, DoublesShortestWithWholeNumbersKeepingPointZero) {
    for (const WriteCase& c : {WriteCase{29.0, "29.0"}, WriteCase{4.5, "4.5"}, WriteCase{0.0, "0.0"},
                               WriteCase{-0.0, "-0.0"}, WriteCase{19.99, "19.99"}, WriteCase{0.1, "0.1"},
                               WriteCase{1e20, "100000000000000000000.0"}, WriteCase{1e21, "1e21"},
                               WriteCase{1.5e-7, "1.5e-7"}, WriteCase{0.0001, "0.0001"},
                               WriteCase{std::numeric_limits<double>::quiet_NaN(), "null"},
                               WriteCase{std::numeric_limits<double>::infinity(), "null"}}) {
        EXPECT_EQ(base::json::format_double(c.value), c.text);
    }
    // Shortest form reads back to the same value.
    for (double v : {0.3, 2.0 / 3.0, 123456.789, 5e-324, 1.7976931348623157e308}) {
        auto r = base::json::read<Inner>(R"({"amount":)" + base::json::format_double(v) + R"(,"currency":""})");
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->amount, v);
    }
}

TEST(JsonWrite, CompactDeclaredOrderAndEscapes) {
    Sample s;
    s.schema = 1;
    s.name = std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f") + "é\u2028";
    s.flag = true;
    s.size = 18446744073709551615ull;
    s.price = {29, "EUR"};
    s.tags = {"a", "b"};
    s.counts = {{"z", -1}, {"a", 2}};
    EXPECT_EQ(base::json::write(s),
              std::string(R"({"schema":1,"name":"q\"b\\s/\b\f\n\r\t\u0001\u001f)") + "\x7f" + "é\u2028" +
                  R"(","flag":true,"size":18446744073709551615,"price":{"amount":29.0,"currency":"EUR"},"tags":["a","b"],"counts":{"a":2,"z":-1},"note":null})");
}

TEST(JsonWrite, RoundTripKeepsValues) {
    auto first = base::json::read<Sample>("{" + good_body + R"(,"ignored":true})");
    ASSERT_TRUE(first) << first.error();
    const std::string text = base::json::write(*first);
    auto second = base::json::read<Sample>(text);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(base::json::write(*second), text);
}

TEST(JsonParse, RawValuePassesThroughCompact) {
    auto doc = base::json::parse(R"( { "a" : [ 1 , 2.50 , "x" ] , "b" : null } )");
    ASSERT_TRUE(doc) << doc.error();
    base::json::RawValue raw;
    ASSERT_TRUE(base::json::decode(*doc, doc->root(), raw));
    EXPECT_EQ(raw.text, R"({"a":[1,2.50,"x"],"b":null})");
}

TEST(JsonParse, DeepNestingIsRefusedNotCrashing) {
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    auto doc = base::json::parse(deep);
    ASSERT_FALSE(doc);
    EXPECT_NE(doc.error().find("recursion limit exceeded"), std::string::npos) << doc.error();
}

}  // namespace
