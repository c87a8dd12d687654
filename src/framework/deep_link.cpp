#include "framework/deep_link.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace framework {

namespace {

bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::optional<std::string> deep_link_url(std::string_view argument, std::span<const std::string> schemes) {
    while (!argument.empty() && is_c0_or_space(argument.front())) argument.remove_prefix(1);
    while (!argument.empty() && is_c0_or_space(argument.back())) argument.remove_suffix(1);
    std::string url;
    for (char c : argument) {
        if (c != '\t' && c != '\n' && c != '\r') url.push_back(c);
    }
    auto colon = url.find(':');
    if (colon == std::string::npos || colon == 0 || !is_ascii_alpha(url.front())) {
        return std::nullopt;
    }
    for (std::size_t i = 1; i < colon; ++i) {
        char c = url[i];
        if (!is_ascii_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') {
            return std::nullopt;
        }
    }
    std::string scheme = base::text::ascii_lower(std::string_view(url).substr(0, colon));
    if (std::ranges::find(schemes, scheme) == schemes.end()) {
        return std::nullopt;
    }
    return scheme + url.substr(colon);
}

namespace detail {

base::Result<PluginStart> DeepLinkFacility::start(AppHandle app, const std::vector<std::string>& args) {
    {
        std::lock_guard lock(mutex_);
        for (const auto& scheme : app.context().deep_link_schemes) {
            schemes_.push_back(base::text::ascii_lower(scheme));
        }
    }
    take_arguments(args);
    return PluginStart::proceed;
}

std::vector<std::string> DeepLinkFacility::current() const {
    std::lock_guard lock(mutex_);
    return current_;
}

void DeepLinkFacility::subscribe(std::function<void(std::vector<std::string>)> listener) {
    std::lock_guard lock(mutex_);
    listeners_.push_back(std::move(listener));
}

void DeepLinkFacility::take_arguments(const std::vector<std::string>& args) {
    std::vector<std::function<void(std::vector<std::string>)>> listeners;
    std::vector<std::string> links;
    {
        std::lock_guard lock(mutex_);
        if (args.size() != 2) {
            return;
        }
        auto link = deep_link_url(args[1], schemes_);
        if (!link) {
            return;
        }
        current_ = {*link};
        links = current_;
        listeners = listeners_;
    }
    // Listeners run outside the lock so that they may ask for the current
    // links or subscribe again.
    for (const auto& listener : listeners) {
        listener(links);
    }
}

base::Result<PluginStart> SingleInstanceFacility::start(AppHandle, const std::vector<std::string>&) {
    return PluginStart::proceed;
}

}  // namespace detail
}  // namespace framework
