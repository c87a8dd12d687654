#pragma once
// The one state that lives for the whole run, shared by every command and
// task through the framework's state store. It caches nothing: settings,
// catalogue and product data are read afresh by every user.

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "api/api_client.hpp"
#include "base/async.hpp"
#include "base/json.hpp"

namespace zelvo_dock_lib::app {

// The outcome of processing one deep link; the payload of the event
// "dock-deep-link-result".
struct DeepLinkResult {
    bool ok = false;
    std::string message;

    static constexpr std::string_view json_name = "DeepLinkResult";
    static constexpr auto json_fields() {
        return std::tuple{base::json::field("ok", &DeepLinkResult::ok),
                          base::json::field("message", &DeepLinkResult::message)};
    }
    friend bool operator==(const DeepLinkResult&, const DeepLinkResult&) = default;
};

// Deep-link results that wait for the page to say that it listens.
struct DeepLinkQueue {
    std::vector<DeepLinkResult> pending;
    bool frontend_ready = false;
};

struct AppState {
    explicit AppState(api::ApiClient client) : api_client(std::move(client)) {}
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    // The one HTTPS client; copies share its connection pool.
    api::ApiClient api_client;
    // Held for the whole of one install or uninstall, so that one runs at a
    // time. Never held while `deep_link_queue` is taken, nor the reverse.
    base::FairMutex install_queue;
    // No event is sent while this is held.
    base::AsyncLocked<DeepLinkQueue> deep_link_queue;
};

}  // namespace zelvo_dock_lib::app
