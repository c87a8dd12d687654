// Feeds arbitrary bytes to the URL parser, alone and against bases of each
// kind: it must never fail, a URL it accepts must read back as itself, and it
// must serve as a base in turn.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/url.hpp"

namespace {

using base::url::Url;

void round_trip(const Url& url) {
    const auto again = base::url::parse(url.href());
    if (!again || again->href() != url.href()) std::abort();
    if (url.href().compare(0, url.scheme().size() + 1, std::string(url.scheme()) + ":") != 0) std::abort();
}

void check(const std::optional<Url>& url) {
    if (!url) return;
    round_trip(*url);
    for (const std::string_view relative : {"", ".", "..", "x/../y", "?q", "#f", "//h/p"}) {
        if (const auto resolved = base::url::parse(relative, &*url)) round_trip(*resolved);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::optional<Url> bases[] = {
        base::url::parse("https://user:pw@example.com:8080/a/b/c?q#f"),
        base::url::parse("file:///C:/dir/file"),
        base::url::parse("zelvodock:open?x"),
        base::url::parse("web+demo://h/a/b"),
    };
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    check(base::url::parse(input));
    for (const auto& base : bases) check(base::url::parse(input, &*base));
    (void)base::url::domain_to_ascii(input);
    (void)base::url::domain_to_ascii(input, true);
    return 0;
}
