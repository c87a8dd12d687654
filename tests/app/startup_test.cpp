#include "app/startup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace app = zelvo_dock_lib::app;
using testing::HasSubstr;
using testing::MatchesRegex;

namespace {

struct Outcome {
    int exit_code = 0;
    std::string err;
};

// Start-up with its steps replaced; every case here stops before the
// framework builds anything, so no display is needed.
class StartupFailures : public testing::Test {
protected:
    StartupFailures() {
        steps_.build_api_client = [this]() -> base::Result<zelvo_dock_lib::api::ApiClient> {
            order_.push_back("client");
            return zelvo_dock_lib::api::ApiClient{};
        };
        steps_.build_context = [this]() -> std::optional<framework::Context> {
            order_.push_back("context");
            return framework::Context{};
        };
    }

    Outcome start() {
        char program[] = "zelvo-dock";
        char* argv[] = {program, nullptr};
        testing::internal::CaptureStderr();
        const int code = app::run(1, argv, steps_);
        return Outcome{code, testing::internal::GetCapturedStderr()};
    }

    app::StartupSteps steps_;
    std::vector<std::string> order_;
};

TEST_F(StartupFailures, ClientThatCannotBeBuiltStopsBeforeTheConfiguration) {
    steps_.build_api_client = []() -> base::Result<zelvo_dock_lib::api::ApiClient> {
        return base::fail("The built-in root certificates could not be read.");
    };
    const Outcome outcome = start();
    EXPECT_EQ(outcome.exit_code, 101);
    EXPECT_THAT(outcome.err, MatchesRegex("Zelvo Dock stopped at src/app/startup\\.cpp:[0-9]+: secure networking must "
                                          "initialise: The built-in root certificates could not be read\\.\n"));
    EXPECT_TRUE(order_.empty());
}

TEST_F(StartupFailures, ConfigurationThreadThatCannotStart) {
    // No system gives a thread a stack this large.
    steps_.configuration_stack = std::size_t{1} << 60;
    const Outcome outcome = start();
    EXPECT_EQ(outcome.exit_code, 101);
    EXPECT_THAT(outcome.err, MatchesRegex("Zelvo Dock stopped at src/app/startup\\.cpp:[0-9]+: unable to create thread "
                                          "with 8MiB stack: .+ \\(os error [0-9]+\\)\n"));
    EXPECT_EQ(order_, std::vector<std::string>{"client"});
}

TEST_F(StartupFailures, ConfigurationThreadThatEndsWithoutAResult) {
    const std::vector<std::function<std::optional<framework::Context>()>> failing = {
        [] { return std::nullopt; },
        []() -> std::optional<framework::Context> { throw std::runtime_error("broken"); },
    };
    for (const auto& work : failing) {
        steps_.build_context = work;
        const Outcome outcome = start();
        EXPECT_EQ(outcome.exit_code, 101);
        EXPECT_EQ(outcome.err, "failed to create the generated application context\n");
    }
}

TEST(ConfigurationThread, RunsTheWorkOnItsOwnNamedThreadWithAnEightMebibyteStack) {
    std::size_t stack_size = 0;
    std::string name;
    std::thread::id worker;
    const auto result = app::run_on_configuration_thread([&]() -> std::optional<framework::Context> {
        pthread_attr_t attributes;
        pthread_getattr_np(pthread_self(), &attributes);
        pthread_attr_getstacksize(&attributes, &stack_size);
        pthread_attr_destroy(&attributes);
        char buffer[16] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        name = buffer;
        worker = std::this_thread::get_id();
        framework::Context context;
        context.product_name = "built";
        return context;
    });
    ASSERT_TRUE(result.has_value()) << result.error();
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ((*result)->product_name, "built");
    EXPECT_GE(stack_size, 8u * 1024 * 1024);
    EXPECT_EQ(name, "gen-app-context");
    EXPECT_NE(worker, std::this_thread::get_id());
}

}  // namespace
