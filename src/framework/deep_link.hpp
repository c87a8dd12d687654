#pragma once
// The deep-link and single-instance facilities (portable parts).

#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/framework.hpp"

namespace framework {

// The link an argument stands for when it is a URL of one of `schemes`: the
// argument without leading and trailing C0 controls and spaces and without
// tabs and line breaks, its scheme lower-cased. Nothing otherwise.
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

private:
    mutable std::mutex mutex_;
    std::vector<std::string> schemes_;
    std::vector<std::string> current_;
    std::vector<std::function<void(std::vector<std::string>)>> listeners_;
};

// Its hand-over between processes is added by the platform backends; until
// then every process runs as the one instance.
class SingleInstanceFacility final : public Plugin {
public:
    explicit SingleInstanceFacility(SingleInstancePlugin settings) : settings_(std::move(settings)) {}
    std::string_view name() const override { return "single-instance"; }
    base::Result<PluginStart> start(AppHandle app, const std::vector<std::string>& args) override;

private:
    SingleInstancePlugin settings_;
};

}  // namespace detail
}  // namespace framework
