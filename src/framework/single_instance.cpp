#include "framework/single_instance.hpp"

#include <unistd.h>

#include <cstdio>

#include "base/text.hpp"
#include "platform/platform.hpp"

namespace framework::detail {

namespace {

// FNV-1a: a stable hash of the profile folder, the same in every build.
std::uint64_t stable_hash(std::string_view text) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char c : text) {
        hash = (hash ^ c) * 0x100000001b3ULL;
    }
    return hash;
}

}  // namespace

InstanceNames instance_names(const Context& context) {
    std::string base = context.identifier.empty() ? "webframe" : context.identifier;
    if (!context.data_directory.empty()) {
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(stable_hash(context.data_directory)));
        base += "-";
        base += hex;
    }
    return {base + "-sim", base + "-sic", base + "-siw"};
}

std::string hand_over_text(std::string_view cwd, std::span<const std::string> args) {
    std::string text(cwd);
    for (const auto& arg : args) {
        text += '|';
        text += arg;
    }
    text += '\0';
    return text;
}

HandOver read_hand_over_text(std::string_view text) {
    text = text.substr(0, text.find('\0'));
    const std::string decoded = base::text::from_utf8_lossy(text);
    HandOver hand_over;
    std::size_t begin = 0;
    for (;;) {
        const std::size_t bar = decoded.find('|', begin);
        std::string piece = decoded.substr(begin, bar == std::string::npos ? std::string::npos : bar - begin);
        if (begin == 0) {
            hand_over.cwd = std::move(piece);
        } else {
            hand_over.args.push_back(std::move(piece));
        }
        if (bar == std::string::npos) {
            return hand_over;
        }
        begin = bar + 1;
    }
}

base::Result<PluginStart> SingleInstanceFacility::start(AppHandle app, const std::vector<std::string>& args) {
    auto folder = instance_folder(platform::get_env("XDG_RUNTIME_DIR"));
    if (!folder) {
        return base::fail(folder.error());
    }
    const InstanceNames names = instance_names(app.context());
    const std::string endpoint = platform::join_path(*folder, names.endpoint);
    auto lock = take_instance_lock(platform::join_path(*folder, names.lock));
    if (!lock) {
        return base::fail(lock.error());
    }
    if (!*lock) {
        // Another instance runs. When its endpoint cannot be reached (it is
        // still starting or already ending), this process runs on its own.
        if (hand_over(endpoint, names.greeting, hand_over_text(current_directory_text(), args), ::geteuid())) {
            return PluginStart::end_process;
        }
        return PluginStart::proceed;
    }
    auto bound = InstanceEndpoint::bind(endpoint, names.greeting, ::geteuid());
    if (!bound) {
        return base::fail(bound.error());
    }
    lock_ = std::move(**lock);
    endpoint_ = std::move(*bound);
    return PluginStart::proceed;
}

void SingleInstanceFacility::loop_starting(AppHandle app) {
    if (!endpoint_) {
        return;
    }
    // Hand-overs wait in the socket's backlog until now, so the program's
    // setup has run before the first one reaches its callback.
    const bool listening =
        endpoint_->start([app, callback = settings_.on_second_instance](HandOver received, std::function<void()> answer) {
            app.run_on_main_thread(
                [app, callback, received = std::move(received), answer = std::move(answer)]() mutable {
                    if (callback) {
                        callback(app, std::move(received.args), std::move(received.cwd));
                    }
                    answer();
                });
        });
    if (!listening) {
        // Closing the endpoint lets later processes run on their own rather
        // than wait for an answer that would never come.
        endpoint_.reset();
    }
}

}  // namespace framework::detail
