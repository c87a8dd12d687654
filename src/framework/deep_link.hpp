#pragma once
// The deep-link facility.

#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/framework.hpp"

namespace framework {

// The link an argument stands for when it parses as a URL (by the URL
// standard: leading and trailing C0 controls and spaces ignored, tabs and
// line breaks removed, the scheme lower-cased) of one of `schemes`: the
// URL's serialisation. Nothing otherwise.
std::optional<std::string> deep_link_url(std::string_view argument, std::span<const std::string> schemes);

namespace detail {

class DeepLinkFacility final : public Plugin {
public:
    std::string_view name() const override { return "deep-link"; }
    base::Result<PluginStart> start(AppHandle app, const std::vector<std::string>& args) override;

    std::vector<std::string> current() const;
    void subscribe(std::function<void(std::vector<std::string>)> listener);
    // Takes an argument list; raises the notice when it holds a link.
    void take_arguments(const std::vector<std::string>& args);
    // Raises the notice "deep-link://new-url": its URLs go to the
    // subscribers; a payload that is not the JSON text of a list of URLs
    // reaches none of them.
    void raise_notice(std::string_view payload);

private:
    mutable std::mutex mutex_;
    std::vector<std::string> schemes_;
    std::vector<std::string> current_;
    std::vector<std::function<void(std::vector<std::string>)>> listeners_;
};

}  // namespace detail
}  // namespace framework
