#include "framework/deep_link.hpp"

#include <boost/json.hpp>

#include <algorithm>

#include "base/text.hpp"
#include "base/url.hpp"

namespace framework {

std::optional<std::string> deep_link_url(std::string_view argument, std::span<const std::string> schemes) {
    auto url = base::url::parse(argument);
    if (!url || std::ranges::find(schemes, url->scheme()) == schemes.end()) {
        return std::nullopt;
    }
    return url->href();
}

namespace detail {

namespace {

// The URLs of a notice's payload, or nothing when it is not a JSON list of
// URLs.
std::optional<std::vector<std::string>> notice_urls(std::string_view payload) {
    boost::system::error_code error;
    const auto value = boost::json::parse(payload, error);
    if (error || !value.is_array()) {
        return std::nullopt;
    }
    std::vector<std::string> urls;
    for (const auto& item : value.as_array()) {
        if (!item.is_string()) {
            return std::nullopt;
        }
        auto url = base::url::parse(std::string_view(item.as_string()));
        if (!url) {
            return std::nullopt;
        }
        urls.push_back(url->href());
    }
    return urls;
}

}  // namespace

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
    boost::json::array payload;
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
        payload.emplace_back(*link);
    }
    raise_notice(boost::json::serialize(payload));
}

void DeepLinkFacility::raise_notice(std::string_view payload) {
    auto urls = notice_urls(payload);
    if (!urls) {
        return;
    }
    std::vector<std::function<void(std::vector<std::string>)>> listeners;
    {
        std::lock_guard lock(mutex_);
        listeners = listeners_;
    }
    // Listeners run outside the lock so that they may ask for the current
    // links or subscribe again.
    for (const auto& listener : listeners) {
        listener(*urls);
    }
}

}  // namespace detail
}  // namespace framework
