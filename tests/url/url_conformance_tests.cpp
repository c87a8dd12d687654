// The parser against the shared conformance vectors, read in place from the
// shared folder; each test skips when that folder is absent.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "base/url.hpp"

namespace {

namespace json = boost::json;
namespace url = base::url;

const std::filesystem::path conformance_dir = std::filesystem::path(ZELVO_SHARED_DIR) / "conformance" / "url";

// Host names whose expected form the system's ICU (72, Unicode 15.0) cannot
// give because the IDNA mapping table changed in Unicode 15.1, with the
// reason. Keep this as short as the library allows.
const std::string ignored_now = "ignored from Unicode 15.1 on; disallowed by ICU 72";
const std::string mapped_now = "mapped from Unicode 15.1 on; disallowed by ICU 72";
const std::string sharp_s = "mapped to U+00DF from Unicode 15.1 on; ICU 72 maps it to \"ss\"";
const std::map<std::string, std::string> idna_differences = {
    {"look\u180Eout.net", ignored_now}, {"look\u206Bout.net", ignored_now},
    {"\u04C0.com", mapped_now},         {"\U0002F868.com", mapped_now},
    {"\u2183.com", mapped_now},         {"\u1E9E.com", sharp_s},
    {"\u1E9E.foo.com", sharp_s},
};

std::optional<json::array> load(const char* name) {
    std::ifstream in(conformance_dir / name, std::ios::binary);
    if (!in) return std::nullopt;
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return json::parse(text).as_array();
}

std::string text_of(const json::object& object, std::string_view key) {
    return std::string(object.at(key).as_string());
}

// Runs `check` on each case of a conformance file, skipping its comments.
template <class Check>
void for_each_case(const json::array& cases, Check check) {
    for (const json::value& entry : cases) {
        if (!entry.is_object()) continue;
        const json::object& c = entry.as_object();
        const std::string input = text_of(c, "input");
        SCOPED_TRACE("input: " + input);
        check(c, input);
    }
}

std::string port_text(const url::Url& u) { return u.port() ? std::to_string(*u.port()) : std::string(); }

TEST(UrlConformance, UrlTestData) {
    const auto cases = load("urltestdata.json");
    if (!cases) GTEST_SKIP() << "no conformance data in " << conformance_dir;
    for_each_case(*cases, [](const json::object& c, const std::string& input) {
        std::optional<url::Url> base;
        if (!c.at("base").is_null()) {
            base = url::parse(text_of(c, "base"));
            if (!base) {
                ADD_FAILURE() << "base " << c.at("base") << " does not parse";
                return;
            }
        }
        const auto parsed = url::parse(input, base ? &*base : nullptr);
        if (c.contains("failure")) {
            EXPECT_FALSE(parsed) << "parsed as " << parsed->href();
            return;
        }
        if (!parsed) {
            ADD_FAILURE() << "does not parse";
            return;
        }
        const std::string host_and_port =
            std::string(parsed->hostname()) + (parsed->port() ? ":" + port_text(*parsed) : std::string());
        const std::pair<const char*, std::string> fields[] = {
            {"href", parsed->href()},
            {"protocol", std::string(parsed->scheme()) + ":"},
            {"username", std::string(parsed->username())},
            {"password", std::string(parsed->password())},
            {"host", host_and_port},
            {"hostname", std::string(parsed->hostname())},
            {"port", port_text(*parsed)},
            {"pathname", std::string(parsed->pathname())},
            {"search", std::string(parsed->search())},
            {"hash", std::string(parsed->hash())},
        };
        for (const auto& [key, actual] : fields) EXPECT_EQ(actual, text_of(c, key)) << key;

        // The serialisation reads back as itself.
        const auto again = url::parse(parsed->href());
        EXPECT_EQ(again ? again->href() : "(failure)", parsed->href());
    });
}

TEST(UrlConformance, DomainToAscii) {
    const auto cases = load("toascii.json");
    if (!cases) GTEST_SKIP() << "no conformance data in " << conformance_dir;
    for_each_case(*cases, [](const json::object& c, const std::string& input) {
        const std::optional<std::string> expected =
            c.at("output").is_null() ? std::nullopt : std::optional(text_of(c, "output"));
        if (const auto difference = idna_differences.find(input); difference != idna_differences.end()) {
            // Once the library catches up, the case leaves the list.
            EXPECT_NE(url::domain_to_ascii(input), expected) << "now passes: " << difference->second;
            return;
        }

        EXPECT_EQ(url::domain_to_ascii(input), expected);
        const auto parsed = url::parse("https://" + input + "/x");
        if (!expected) {
            EXPECT_FALSE(parsed) << "parsed as " << parsed->href();
            return;
        }
        EXPECT_EQ(parsed ? parsed->host() : "(failure)", *expected);
        EXPECT_EQ(parsed ? parsed->pathname() : "(failure)", "/x");
    });
}

TEST(UrlConformance, PercentEncodingOfQueryAndFragment) {
    const auto cases = load("percent-encoding.json");
    if (!cases) GTEST_SKIP() << "no conformance data in " << conformance_dir;
    for_each_case(*cases, [](const json::object& c, const std::string& input) {
        // Only UTF-8 concerns a program that never parses in a legacy
        // document encoding.
        const std::string expected = text_of(c.at("output").as_object(), "utf-8");
        const auto parsed = url::parse("https://doesnotmatter.invalid/?" + input + "#" + input);
        EXPECT_EQ(parsed ? parsed->search() : "(failure)", "?" + expected);
        EXPECT_EQ(parsed ? parsed->hash() : "(failure)", "#" + expected);
    });
}

}  // namespace
