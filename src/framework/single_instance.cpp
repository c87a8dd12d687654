#include "framework/single_instance.hpp"

#include <cstdio>

namespace framework::detail {

base::Result<PluginStart> SingleInstanceFacility::start(AppHandle app, const std::vector<std::string>& args) {
    const Context& context = app.context();
    auto claim = claim_instance(instance_names(context.identifier, context.data_directory),
                                hand_over_text(current_directory_text(), args));
    if (!claim) {
        return base::fail(claim.error());
    }
    if (!claim->notice.empty()) {
        std::fprintf(stderr, "%s\n", claim->notice.c_str());
    }
    if (claim->handed_over) {
        return PluginStart::end_process;
    }
    // Without an endpoint the running instance did not take the hand-over in
    // time: this process runs on its own.
    endpoint_ = std::move(claim->endpoint);
    return PluginStart::proceed;
}

void SingleInstanceFacility::loop_starting(AppHandle app) {
    if (!endpoint_) {
        return;
    }
    // Hand-overs wait until now, so the program's setup has run before the
    // first one reaches its callback. A hand-over is taken once it is in the main thread's queue: the
    // endpoint never waits for the program, however long its main thread is
    // busy (a folder dialog it waits for, say).
    const bool listening = endpoint_->start([app, callback = settings_.on_second_instance](HandOver received) {
        return app.run_on_main_thread([app, callback, received = std::move(received)]() mutable {
            if (callback) {
                callback(app, std::move(received.args), std::move(received.cwd));
            }
        });
    });
    if (!listening) {
        // Closing the endpoint lets later processes run on their own rather
        // than wait for an answer that would never come.
        endpoint_.reset();
    }
}

}  // namespace framework::detail
