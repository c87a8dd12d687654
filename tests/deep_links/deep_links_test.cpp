// Deep links in the program: the refusal texts, which arguments count as
// links, the result's JSON, the queue that holds results until the page is
// ready, and what a second launch and the facility's notice start.

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <mutex>
#include <string>
#include <vector>

#include "app/deep_links.hpp"
#include "app/startup.hpp"
#include "async/async_test_support.hpp"
#include "framework/core.hpp"
#include "framework/deep_link.hpp"
#include "platform/fixtures.hpp"

namespace zelvo_dock_lib::app {
void PrintTo(const DeepLinkResult& result, std::ostream* out) { *out << serialize_deep_link_result(result); }
}  // namespace zelvo_dock_lib::app

namespace {

namespace app = zelvo_dock_lib::app;
using app::DeepLinkResult;

const std::string invalid(app::invalid_deep_link_text);
const std::string unsupported(app::unsupported_deep_link_text);

TEST(ProcessDeepLink, RefusesEveryLinkWithItsText) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"zelvodock://install/product?x=1", unsupported},
        {"zelvodock:", unsupported},
        {"ZelvoDock://OPEN", unsupported},
        {" \t\n zelvodock://open \r\n", unsupported},
        {"\u3000\u00a0zelvodock://open\u2028", unsupported},  // Unicode white space is trimmed too
        {"https://zelvoaudio.com/", invalid},
        {"zelvodockx://open", invalid},
        {"not a link", invalid},
        {"zelvo dock://open", invalid},
        {"", invalid},
        {"   ", invalid},
    };
    for (const auto& [link, text] : cases) {
        const auto processed = app::process_deep_link(link);
        ASSERT_FALSE(processed) << link;
        EXPECT_EQ(processed.error(), text) << link;
        // The command answers with the same text and touches nothing else.
        const auto handled = app::handle_deep_link(link);
        ASSERT_FALSE(handled) << link;
        EXPECT_EQ(handled.error(), text) << link;
    }
}

TEST(CollectDeepLinkUrls, KeepsTheArgumentsOfTheSchemeInOrder) {
    const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
        {{}, {}},
        {{"/opt/zelvo-dock"}, {}},
        {{"/opt/zelvo-dock", "zelvodock://a"}, {"zelvodock://a"}},
        {{"/opt/zelvo-dock", "zelvodock://b", "https://zelvoaudio.com/", "ZELVODOCK://C/d", "--flag", "zelvodock:e"},
         {"zelvodock://b", "zelvodock://C/d", "zelvodock:e"}},
        // The executable path counts like any other argument.
        {{"zelvodock://path", "x"}, {"zelvodock://path"}},
        // The parser itself drops spaces and controls at the ends; other
        // white space is not trimmed.
        {{" zelvodock://f\n", "\u3000zelvodock://g"}, {"zelvodock://f"}},
    };
    for (const auto& [args, expected] : cases) {
        std::vector<std::string> got;
        for (const auto& url : app::collect_deep_link_urls(args)) got.push_back(url.href());
        EXPECT_EQ(got, expected) << testing::PrintToString(args);
    }
}

TEST(SerializeDeepLinkResult, WritesOkThenMessageCompactly) {
    EXPECT_EQ(app::serialize_deep_link_result({false, unsupported}),
              R"({"ok":false,"message":"The Zelvo Dock link action is not supported."})");
    EXPECT_EQ(app::serialize_deep_link_result({true, "Said \"hi\"\n"}), R"({"ok":true,"message":"Said \"hi\"\n"})");
}

// ---------------------------------------------------------------- the queue

std::string event_of(const DeepLinkResult& result) {
    return "dock-deep-link-result " + app::serialize_deep_link_result(result);
}

std::vector<DeepLinkResult> pending_results(base::Runtime& runtime, app::AppState& state) {
    return async_test::run(runtime, [](app::AppState& locked) -> base::Task<std::vector<DeepLinkResult>> {
        auto queue = co_await locked.deep_link_queue.lock();
        co_return queue->pending;
    }(state));
}

// The state's queue with the events that a recording sink received.
class DeepLinkQueue : public testing::Test {
protected:
    void process(std::string url) {
        async_test::run(runtime_, app::process_opened_deep_link(state_, sink(), std::move(url)));
    }
    std::string mark_ready() { return async_test::run(runtime_, app::mark_frontend_ready(state_, sink())); }

    std::vector<DeepLinkResult> pending() { return pending_results(runtime_, state_); }

    std::vector<std::string> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

    app::DeepLinkEventSink sink() {
        return [this](std::string_view event, std::string payload) {
            std::lock_guard lock(mutex_);
            events_.push_back(std::string(event) + " " + payload);
        };
    }

    base::Runtime runtime_;
    app::AppState state_{zelvo_dock_lib::api::ApiClient{}};
    std::mutex mutex_;
    std::vector<std::string> events_;
};

TEST_F(DeepLinkQueue, ResultsWaitInOrderUntilThePageIsReadyThenGoAtOnce) {
    process("zelvodock://a");
    process("https://zelvoaudio.com/");
    process("zelvodock://b");
    EXPECT_TRUE(events().empty());
    const std::vector<DeepLinkResult> waiting = {{false, unsupported}, {false, invalid}, {false, unsupported}};
    EXPECT_EQ(pending(), waiting);

    EXPECT_EQ(mark_ready(), "null");
    std::vector<std::string> sent;
    for (const auto& result : waiting) sent.push_back(event_of(result));
    EXPECT_EQ(events(), sent);
    EXPECT_TRUE(pending().empty());

    // A later call finds nothing to send; later results go at once.
    EXPECT_EQ(mark_ready(), "null");
    EXPECT_EQ(events(), sent);
    process("zelvodock://c");
    sent.push_back(event_of({false, unsupported}));
    EXPECT_EQ(events(), sent);
    EXPECT_TRUE(pending().empty());
}

TEST_F(DeepLinkQueue, ReadyPageWithNothingWaitingGetsNothing) {
    EXPECT_EQ(mark_ready(), "null");
    EXPECT_TRUE(events().empty());
}

// ---------------------------------------------------------------- second launches and notices

// A running application without a loop or window: one scheduler thread, so
// that a task started after others runs after they ended, and the page never
// ready, so that every result stays in `pending`.
class RunningApp {
public:
    enum class Setup { subscribe_only, setup_hook };

    explicit RunningApp(const std::vector<std::string>& args = {"/opt/zelvo-dock"},
                        Setup setup = Setup::subscribe_only) {
        core_->context.deep_link_schemes = {"zelvodock"};
        core_->runtime = std::make_unique<base::Runtime>(1, 1);
        core_->states.emplace_back(typeid(app::AppState),
                                   std::make_shared<app::AppState>(zelvo_dock_lib::api::ApiClient{}));
        const framework::AppHandle handle(core_);
        EXPECT_TRUE(facility_.start(handle, args));
        core_->deep_link = &facility_;
        if (setup == Setup::setup_hook) {
            app::setup_hook(handle);
        } else {
            handle.deep_link().on_open_url([handle](std::vector<std::string> urls) {
                app::on_deep_link_event(handle, std::move(urls));
            });
        }
    }
    ~RunningApp() {
        core_->runtime->shutdown();
        core_->deep_link = nullptr;
    }

    framework::AppHandle handle() const { return framework::AppHandle(core_); }
    framework::detail::DeepLinkFacility& facility() { return facility_; }

    // The results of every task started so far.
    std::vector<DeepLinkResult> results() {
        base::Runtime& runtime = *core_->runtime;
        async_test::run(runtime, []() -> base::Task<void> { co_return; }());
        return pending_results(runtime, handle().state<app::AppState>());
    }

private:
    std::shared_ptr<framework::detail::AppCore> core_ = std::make_shared<framework::detail::AppCore>();
    framework::detail::DeepLinkFacility facility_;
};

TEST(SecondLaunch, ProcessesEachLinkOfTheArgumentsOnceAndUpdatesTheFacility) {
    struct Case {
        std::vector<std::string> args;
        std::size_t results;
        std::vector<std::string> current;
    };
    const std::vector<Case> cases = {
        {{"/opt/zelvo-dock", "zelvodock://a"}, 1, {"zelvodock://a"}},
        {{"/opt/zelvo-dock", "zelvodock://a", "ZelvoDock://b"}, 2, {}},
        {{"/opt/zelvo-dock", "https://zelvoaudio.com/"}, 0, {}},
        {{"/opt/zelvo-dock"}, 0, {}},
        {{}, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        RunningApp running;
        app::on_second_instance(running.handle(), c.args, "/home/user");
        EXPECT_EQ(running.results(), std::vector<DeepLinkResult>(c.results, DeepLinkResult{false, unsupported}));
        EXPECT_EQ(running.facility().current(), c.current);
    }
}

// Only a start with exactly one link after the path leaves a result, which
// waits for the page; the hook also subscribes to later notices.
TEST(SetupHook, ProcessesTheStartLinkAndSubscribes) {
    test_support::TempFolder folder;
    test_support::ScopedEnv local("LOCALAPPDATA", folder / "local");
    test_support::ScopedEnv roaming("APPDATA", folder / "roaming");
    const std::vector<std::pair<std::vector<std::string>, std::size_t>> cases = {
        {{"/opt/zelvo-dock", "zelvodock://start"}, 1},
        {{"/opt/zelvo-dock"}, 0},
        {{"/opt/zelvo-dock", "zelvodock://a", "zelvodock://b"}, 0},
        {{"/opt/zelvo-dock", "https://zelvoaudio.com/"}, 0},
    };
    for (const auto& [args, at_start] : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        RunningApp running(args, RunningApp::Setup::setup_hook);
        EXPECT_EQ(running.results(), std::vector<DeepLinkResult>(at_start, DeepLinkResult{false, unsupported}));
        running.facility().take_arguments({"/opt/zelvo-dock", "zelvodock://later"});
        EXPECT_EQ(running.results(), std::vector<DeepLinkResult>(at_start + 1, DeepLinkResult{false, unsupported}));
    }
}

TEST(SecondLaunch, FacilityNoticeFromElsewhereIsProcessed) {
    RunningApp running;
    running.facility().take_arguments({"/opt/zelvo-dock", "zelvodock://n"});
    running.facility().raise_notice(R"(["zelvodock://x","https://zelvoaudio.com/"])");
    EXPECT_EQ(running.results(), (std::vector<DeepLinkResult>{
                                     {false, unsupported}, {false, unsupported}, {false, invalid}}));
}

}  // namespace
