// What the program relies on from the URL parser, independent of the shared
// conformance data.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/url.hpp"

namespace {

namespace url = base::url;
using namespace std::string_literals;

TEST(Url, ParsesWhatTheProgramMeets) {
    struct Case {
        std::string input;
        const char* base;                 // null: an absolute parse
        std::optional<std::string> href;  // none: the parse fails
        url::HostKind host_kind = url::HostKind::none;
    };
    const Case cases[] = {
        {"ZELVODOCK://x", nullptr, "zelvodock://x", url::HostKind::opaque},
        {"zelvodock:open?id=a", nullptr, "zelvodock:open?id=a", url::HostKind::none},
        {"https://ZelvoAudio.com", nullptr, "https://zelvoaudio.com/", url::HostKind::domain},
        {" https://a.b/ ", nullptr, "https://a.b/", url::HostKind::domain},
        {"\t\x01https://a.b/x\x1F\n", nullptr, "https://a.b/x", url::HostKind::domain},
        {"ht\ntp\ts://a.\rb/", nullptr, "https://a.b/", url::HostKind::domain},
        {"https://shop.zelvoaudio.com:443/a b?q=\"x\"#f g", nullptr,
         "https://shop.zelvoaudio.com/a%20b?q=%22x%22#f%20g", url::HostKind::domain},
        {"https://B\u00FCcher.example/", nullptr, "https://xn--bcher-kva.example/", url::HostKind::domain},
        {"http://127.0.0.1:8080/", nullptr, "http://127.0.0.1:8080/", url::HostKind::ipv4},
        {"http://0x7F.1/", nullptr, "http://127.0.0.1/", url::HostKind::ipv4},
        {"http://4294967295/", nullptr, "http://255.255.255.255/", url::HostKind::ipv4},
        {"https://[0:0::1]/", nullptr, "https://[::1]/", url::HostKind::ipv6},
        {"https://[::ffff:192.168.0.1]/", nullptr, "https://[::ffff:c0a8:1]/", url::HostKind::ipv6},
        {"file:///C|/x/../y", nullptr, "file:///C:/y", url::HostKind::empty},
        {"../x", "https://a.b/c/d", "https://a.b/x", url::HostKind::domain},
        {"?q", "zelvodock:open", std::nullopt},
        // Ill-formed UTF-8 counts as U+FFFD; a NUL inside is encoded.
        {"https://a.b/\xFF?\xC3#\x80", nullptr, "https://a.b/%EF%BF%BD?%EF%BF%BD#%EF%BF%BD", url::HostKind::domain},
        {"https://a.b/x\0y"s, nullptr, "https://a.b/x%00y", url::HostKind::domain},
        {"not a url", nullptr, std::nullopt},
        {"/relative", nullptr, std::nullopt},
        {"", nullptr, std::nullopt},
        {"https://", nullptr, std::nullopt},
        {"https://a.b:65536/", nullptr, std::nullopt},
        {"https://a.b:99999999999999999999999999/", nullptr, std::nullopt},
        {"http://4294967296/", nullptr, std::nullopt},
        {"http://1.2.3.4.5/", nullptr, std::nullopt},
        {"https://a b/", nullptr, std::nullopt},
        {"https://\xFF/", nullptr, std::nullopt},
        {"https://[::1/", nullptr, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("input: " + c.input);
        std::optional<url::Url> base;
        if (c.base) base = url::parse(c.base);
        const auto parsed = url::parse(c.input, base ? &*base : nullptr);
        ASSERT_EQ(parsed.has_value(), c.href.has_value()) << (parsed ? parsed->href() : "");
        if (!parsed) continue;
        EXPECT_EQ(parsed->href(), *c.href);
        EXPECT_EQ(parsed->host_kind(), c.host_kind);
    }
}

TEST(Url, SplitsIntoComponents) {
    const auto parsed = url::parse("HTTPS://us%65r:p@ss@Sub.ZelvoAudio.com:8443/p/./q/../r?s=1#h");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->href(), "https://us%65r:p%40ss@sub.zelvoaudio.com:8443/p/r?s=1#h");
    EXPECT_EQ(parsed->scheme(), "https");
    EXPECT_EQ(parsed->username(), "us%65r");
    EXPECT_EQ(parsed->password(), "p%40ss");
    EXPECT_EQ(parsed->host(), "sub.zelvoaudio.com");
    EXPECT_EQ(parsed->hostname(), "sub.zelvoaudio.com");
    EXPECT_EQ(parsed->port(), 8443u);
    EXPECT_EQ(parsed->pathname(), "/p/r");
    EXPECT_EQ(parsed->search(), "?s=1");
    EXPECT_EQ(parsed->hash(), "#h");
    EXPECT_FALSE(parsed->has_opaque_path());

    const auto opaque = url::parse("mailto:someone@example.com?#");
    ASSERT_TRUE(opaque);
    EXPECT_TRUE(opaque->has_opaque_path());
    EXPECT_EQ(opaque->host_kind(), url::HostKind::none);
    EXPECT_EQ(opaque->host(), "");
    EXPECT_EQ(opaque->port(), std::nullopt);
    EXPECT_EQ(opaque->pathname(), "someone@example.com");
    EXPECT_EQ(opaque->search(), "");  // empty query and fragment read as empty
    EXPECT_EQ(opaque->hash(), "");
    EXPECT_EQ(opaque->href(), "mailto:someone@example.com?#");
}

TEST(Url, DomainToAsciiLaxAndStrict) {
    struct Case {
        std::string domain;
        bool strict;
        std::optional<std::string> ascii;
    };
    const Case cases[] = {
        {"Example.COM", false, "example.com"},
        {"Example.COM", true, "example.com"},
        {"fa\u00DF.de", true, "xn--fa-hia.de"},
        {"a_b", false, "a_b"},
        {"a_b", true, std::nullopt},  // not an STD3 name
        {"-x.com", false, "-x.com"},
        {"-x.com", true, std::nullopt},  // hyphens are checked when strict
        {"a..b", false, "a..b"},
        {"a..b", true, std::nullopt},  // and DNS lengths
        {"a b", false, std::nullopt},
        {"a%b", false, std::nullopt},
        {"", false, std::nullopt},
        {"\u00AD", false, std::nullopt},  // maps to nothing
        {"\xFF.com", false, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(url::domain_to_ascii(c.domain, c.strict), c.ascii) << c.domain << (c.strict ? " strict" : " lax");
    }
}

}  // namespace
