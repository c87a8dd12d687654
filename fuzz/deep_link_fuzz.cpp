// Feeds arbitrary links and argument lists to the handling of deep links that
// needs no window: every link is refused with exactly one of its two texts,
// the links collected from arguments are links of the program's scheme that
// read back as themselves, the deep-link facility agrees with them, and its
// notice passes on only lists of URLs.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/context.hpp"
#include "app/deep_links.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "framework/deep_link.hpp"

namespace app = zelvo_dock_lib::app;

namespace {

// The arguments of a launch: the bytes split at each line break.
std::vector<std::string> split_lines(std::string_view bytes) {
    std::vector<std::string> args;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = bytes.find('\n', start);
        args.emplace_back(bytes.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return args;
        start = end + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    // One link, as the command and the tasks process it.
    const auto processed = app::process_deep_link(bytes);
    if (processed) std::abort();
    const auto parsed = base::url::parse(base::text::trim(bytes));
    const bool own_scheme = parsed && parsed->scheme() == app::deep_link_scheme;
    if (processed.error() != (own_scheme ? app::unsupported_deep_link_text : app::invalid_deep_link_text)) {
        std::abort();
    }
    const auto handled = app::handle_deep_link(bytes);
    if (handled || handled.error() != processed.error()) std::abort();
    const std::string payload = app::serialize_deep_link_result({false, processed.error()});
    const auto result = base::json::read<zelvo_dock_lib::app::DeepLinkResult>(payload);
    if (!result || result->ok || result->message != processed.error()) std::abort();

    // An argument list, as a second launch hands it over.
    const std::vector<std::string> args = split_lines(bytes);
    const std::vector<std::string> schemes{std::string(app::deep_link_scheme)};
    std::size_t expected = 0;
    for (const std::string& arg : args) {
        const auto url = base::url::parse(arg);
        const bool collected = url && url->scheme() == app::deep_link_scheme;
        expected += collected ? 1 : 0;
        const auto link = framework::deep_link_url(arg, schemes);
        if (link.has_value() != collected || (link && *link != url->href())) std::abort();
    }
    const auto urls = app::collect_deep_link_urls(args);
    if (urls.size() != expected) std::abort();
    for (const auto& url : urls) {
        const auto again = base::url::parse(url.href());
        if (url.scheme() != app::deep_link_scheme || !again || again->href() != url.href()) std::abort();
    }

    // The facility's notice, with the bytes as its payload.
    framework::detail::DeepLinkFacility facility;
    facility.subscribe([](std::vector<std::string> noticed) {
        for (const std::string& url : noticed) {
            const auto again = base::url::parse(url);
            if (!again || again->href() != url) std::abort();
        }
    });
    facility.raise_notice(bytes);
    return 0;
}
