#include "app/dispatcher.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "storage/settings.hpp"
#include "base/json.hpp"
#include "platform/fixtures.hpp"

namespace app = zelvo_dock_lib::app;
namespace storage = zelvo_dock_lib::storage;
namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

const std::string update_unavailable = "The Zelvo Dock update service is not available in this build.";

struct Answer {
    bool taken = false;
    bool ok = false;
    std::string body;
    std::thread::id answered_on;
    bool answered_before_return = false;
};

// A dispatcher with its own settings folders, runtime and state; nothing of
// the framework's window is needed.
class Dispatcher : public testing::Test {
protected:
    Answer call(const std::string& command, const std::string& args_json) {
        std::promise<Answer> promise;
        auto future = promise.get_future();
        std::atomic<bool> returned = false;
        framework::Invoke invoke(command, "main", args_json, [&promise, &returned](bool ok, std::string body) {
            Answer answer;
            answer.ok = ok;
            answer.body = std::move(body);
            answer.answered_on = std::this_thread::get_id();
            answer.answered_before_return = !returned;
            promise.set_value(std::move(answer));
        });
        const bool taken = app::dispatch(env_, invoke);
        returned = true;
        if (!taken) return Answer{};
        Answer answer = future.get();
        answer.taken = true;
        return answer;
    }

    bool settings_file_exists() const {
        return fs::exists(fs::path(folder_.path()) / "local/Zelvo Audio/Dock/settings.v2.json");
    }

    test_support::TempFolder folder_;
    test_support::ScopedEnv local_{"LOCALAPPDATA", folder_ / "local"};
    test_support::ScopedEnv roaming_{"APPDATA", std::nullopt};
    test_support::ScopedEnv public_{"PUBLIC", folder_ / "public"};
    base::Runtime runtime_{2, 1};
    app::AppState state_{zelvo_dock_lib::api::ApiClient{}};
    app::CommandEnv env_{framework::AppHandle{}, &runtime_, &state_};
};

TEST_F(Dispatcher, TableHoldsTheContractsCommandsWithTheirThreads) {
    struct Expected {
        std::string name;
        app::CommandThread runs;
    };
    const std::vector<Expected> expected = {
        {"get_products", app::CommandThread::task},       {"get_settings", app::CommandThread::main},
        {"save_settings", app::CommandThread::main},      {"install_product", app::CommandThread::task},
        {"uninstall_product", app::CommandThread::task},  {"choose_directory", app::CommandThread::main},
        {"open_external", app::CommandThread::main},      {"check_for_updates", app::CommandThread::main},
        {"uninstall_dock", app::CommandThread::main},     {"handle_deep_link", app::CommandThread::task},
        {"mark_frontend_ready", app::CommandThread::task},
    };
    const auto table = app::command_table();
    ASSERT_EQ(table.size(), expected.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(table[i].name, expected[i].name);
        EXPECT_EQ(table[i].runs, expected[i].runs) << expected[i].name;
    }
}

// Main-thread commands answer on the calling thread before the dispatcher
// returns; task commands answer from the runtime's threads. The arguments given
// are valid for every command, so each call reaches its body.
TEST_F(Dispatcher, EveryCommandIsTakenAndRunsWhereTheTableSays) {
    const std::string args =
        R"({"productId":"oblena","removeEverything":false,"url":"https://zelvoaudio.com/","settings":{}})";
    for (const app::CommandInfo& command : app::command_table()) {
        if (command.name == "uninstall_dock") continue;  // its body ends the program
        SCOPED_TRACE(std::string(command.name));
        const Answer answer = call(std::string(command.name), args);
        EXPECT_TRUE(answer.taken);
        const bool main = command.runs == app::CommandThread::main;
        EXPECT_EQ(answer.answered_on == std::this_thread::get_id(), main);
        if (main) {
            EXPECT_TRUE(answer.answered_before_return);
        }
        EXPECT_THAT(answer.body, testing::Not(HasSubstr("is missing its argument")));
        EXPECT_THAT(answer.body, testing::Not(StartsWith("The argument")));
    }
}

TEST_F(Dispatcher, NamesOutsideTheTableAreDeclined) {
    for (const std::string name : {"", "Get_settings", "GET_SETTINGS", "getSettings", "get_settings ", " get_settings",
                                   "get_settings\n", "install", "plugin:event|listen", "unknown_command"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(call(name, "{}").taken);
    }
}

// A missing or ill-typed argument is answered with a text naming the command
// and the key, and the body does not run: no settings file appears.
TEST_F(Dispatcher, ArgumentErrorsNameCommandAndKeyAndStopTheBody) {
    struct Case {
        std::string command;
        std::string args;
        std::string text;  // the whole answer, or its beginning when it ends in ": "
    };
    const std::string invalid_product = "The argument productId of the command install_product is invalid: ";
    const std::string invalid_settings = "The argument settings of the command save_settings is invalid: ";
    const std::vector<Case> cases = {
        {"install_product", "{}", "The command install_product is missing its argument productId."},
        {"install_product", R"({"productid":"oblena"})", "The command install_product is missing its argument productId."},
        {"install_product", R"({"productId":5})", invalid_product},
        {"install_product", R"({"productId":null})", invalid_product},
        {"install_product", R"({"productId":"a","productId":"b"})", invalid_product},
        {"uninstall_product", R"({"productId":"oblena"})",
         "The command uninstall_product is missing its argument removeEverything."},
        {"uninstall_product", R"({"productId":"oblena","removeEverything":"yes"})",
         "The argument removeEverything of the command uninstall_product is invalid: "},
        {"uninstall_product", R"({"removeEverything":true})",
         "The command uninstall_product is missing its argument productId."},
        {"open_external", R"({"url":["https://zelvoaudio.com/"]})",
         "The argument url of the command open_external is invalid: "},
        {"handle_deep_link", "{}", "The command handle_deep_link is missing its argument url."},
        {"save_settings", "{}", "The command save_settings is missing its argument settings."},
        {"save_settings", R"({"settings":7})", invalid_settings},
        {"save_settings", R"({"settings":{"schema":"3"}})", invalid_settings},
        {"save_settings", R"({"settings":{"language":null}})", invalid_settings},
        {"save_settings", "[]", "The arguments of the command save_settings are invalid: "},
        {"install_product", "not json", "The arguments of the command install_product are invalid: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args);
        const Answer answer = call(c.command, c.args);
        ASSERT_TRUE(answer.taken);
        EXPECT_FALSE(answer.ok);
        if (c.text.ends_with(": ")) {
            EXPECT_THAT(answer.body, StartsWith(c.text));
            EXPECT_GT(answer.body.size(), c.text.size()) << "the decoder's error follows the sentence";
        } else {
            EXPECT_EQ(answer.body, c.text);
        }
        EXPECT_FALSE(settings_file_exists());
    }
}

// get_settings takes nothing from the page and never fails, whatever the
// page passes as arguments.
TEST_F(Dispatcher, GetSettingsAnswersTheDefaultsWithoutWritingAFile) {
    for (const std::string args : {R"({"ignored":[1,2]})", "[]", "7", "null", "\"settings\"", "not json", ""}) {
        SCOPED_TRACE(args);
        const Answer answer = call("get_settings", args);
        ASSERT_TRUE(answer.ok) << answer.body;
        EXPECT_EQ(answer.body, base::json::write(storage::default_settings()));
        EXPECT_THAT(answer.body, StartsWith(R"({"schema":3,"language":"en",)"));
        EXPECT_FALSE(settings_file_exists());
    }
}

// Without the update library the file is written and then the update
// service's text is the answer; the next get_settings reads the new file.
TEST_F(Dispatcher, SaveSettingsWritesTheFileThenAnswersTheUpdaterText) {
    const Answer saved = call("save_settings", R"({"settings":{"language":"fr","installAudioUnit":true}})");
    EXPECT_FALSE(saved.ok);
    EXPECT_EQ(saved.body, update_unavailable);
    EXPECT_TRUE(settings_file_exists());

    const Answer read = call("get_settings", "{}");
    ASSERT_TRUE(read.ok);
    EXPECT_THAT(read.body, HasSubstr(R"("language":"fr","installVst3":true,"installAudioUnit":true,)"));
}

TEST_F(Dispatcher, SaveSettingsAnswersTheBodysRefusal) {
    const Answer answer = call("save_settings", R"({"settings":{"language":"xx"}})");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.body, "The Dock settings are invalid.");
    EXPECT_FALSE(settings_file_exists());
}

TEST_F(Dispatcher, CheckForUpdatesWithoutTheLibraryAnswersTheServiceText) {
    const Answer answer = call("check_for_updates", "{}");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.body, update_unavailable);
}

TEST_F(Dispatcher, GetProductsAnswersTheBuiltInListWhenTheServiceIsUnreachable) {
    zelvo_dock_lib::api::ClientOptions options;
    options.base_url = "https://127.0.0.1:1/v1";
    auto client = zelvo_dock_lib::api::build_api_client(options);
    ASSERT_TRUE(client) << client.error();
    app::AppState state{*client};
    app::CommandEnv env{framework::AppHandle{}, &runtime_, &state};
    std::promise<Answer> promise;
    framework::Invoke invoke("get_products", "main", "{}", [&promise](bool ok, std::string body) {
        promise.set_value(Answer{true, ok, std::move(body), std::this_thread::get_id(), false});
    });
    ASSERT_TRUE(app::dispatch(env, invoke));
    const Answer answer = promise.get_future().get();
    ASSERT_TRUE(answer.ok) << answer.body;
    EXPECT_THAT(answer.body, StartsWith(R"([{"id":"zelvo.)"));
    auto views = base::json::parse(answer.body);
    ASSERT_TRUE(views) << views.error();
    EXPECT_EQ(views->root().items().size(), 5u);
}

TEST_F(Dispatcher, OperationsRefuseAnInvalidProductIdentifierBeforeAnythingElse) {
    for (const std::string& args : {std::string(R"({"productId":"Zelvo.Oblena"})"),
                                    std::string(R"({"productId":"zelvo.oblena ","removeEverything":true})")}) {
        const std::string command = args.find("removeEverything") == std::string::npos ? "install_product"
                                                                                        : "uninstall_product";
        const Answer answer = call(command, args);
        EXPECT_TRUE(answer.taken);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.body, "The product identifier is invalid.") << command;
    }
}


}  // namespace
