#include "framework/single_instance.hpp"

namespace framework::detail {

base::Result<PluginStart> SingleInstanceFacility::start(AppHandle app, const std::vector<std::string>& args) {
    const Context& context = app.context();
    auto claim = claim_instance(instance_names(context.identifier, context.data_directory),
                                hand_over_text(current_directory_text(), args));
    if (!claim) {
        return base::fail(claim.error());
    }
    if (claim->handed_over) {
        return PluginStart::end_process;
    }
    // Without an endpoint another instance holds the lock but did not answer:
    // this process runs on its own.
    endpoint_ = std::move(claim->endpoint);
    return PluginStart::proceed;
}

void SingleInstanceFacility::loop_starting(AppHandle app) {
    if (!endpoint_) {
        return;
    }
    // Hand-overs wait until now, so the program's setup has run before the
    // first one reaches its callback.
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
