// A small program on the framework for the window tests: it serves the test
// pages and answers a few test commands.
//
// Flags of its own (taken out before the framework sees the arguments):
//   --data-dir=PATH     the web view's profile folder
//   --exit-in-setup=N   the setup hook asks, from another thread, to end with N

#include <boost/asio/post.hpp>
#include <boost/json.hpp>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <semaphore>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "framework/brotli_encode.hpp"
#include "framework/framework.hpp"
#include "framework/testing.hpp"

namespace {

namespace json = boost::json;

// The state the test commands share; it cannot move, so it is handed to the
// framework in a unique_ptr.
struct TestState {
    std::atomic<int> setup_calls{0};
    std::atomic<bool> window_at_setup{false};
    std::atomic<int> counter{0};
    std::atomic<int> drags{0};
    std::counting_semaphore<8> task_gate{0};
    std::mutex mutex;
    std::vector<std::string> recorded;
    std::vector<std::string> plugin_starts;
};

class RecordingPlugin final : public framework::Plugin {
public:
    RecordingPlugin(std::string name, TestState& state) : name_(std::move(name)), state_(state) {}
    std::string_view name() const override { return name_; }
    base::Result<framework::PluginStart> start(framework::AppHandle, const std::vector<std::string>&) override {
        std::lock_guard lock(state_.mutex);
        state_.plugin_starts.push_back(name_);
        return framework::PluginStart::proceed;
    }

private:
    std::string name_;
    TestState& state_;
};

// The files of the test pages, compressed as a program's build would.
struct PageTable {
    std::vector<std::string> keys;
    std::vector<std::vector<std::uint8_t>> streams;
    std::vector<framework::EmbeddedAsset> assets;
    std::vector<framework::PageScriptHashes> hashes;
};

std::string sha256_source(std::string_view text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    unsigned char encoded[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
    EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
    return "'sha256-" + std::string(reinterpret_cast<char*>(encoded)) + "'";
}

// Hashes of the inline scripts of a page, except those marked data-unhashed
// (which the policy must then block).
std::vector<std::string> inline_script_hashes(const std::string& html) {
    std::vector<std::string> hashes;
    std::size_t at = 0;
    while ((at = html.find("<script", at)) != std::string::npos) {
        auto tag_end = html.find('>', at);
        auto close = html.find("</script>", tag_end);
        std::string tag = html.substr(at, tag_end - at);
        if (tag.find("src=") == std::string::npos && tag.find("data-unhashed") == std::string::npos) {
            hashes.push_back(sha256_source(std::string_view(html).substr(tag_end + 1, close - tag_end - 1)));
        }
        at = close;
    }
    return hashes;
}

PageTable load_pages() {
    PageTable table;
    for (const auto& entry : std::filesystem::directory_iterator(FRAMEWORK_TEST_PAGES)) {
        std::ifstream file(entry.path(), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        std::string key = "/" + entry.path().filename().string();
        if (key.ends_with(".html")) {
            table.hashes.push_back({key, inline_script_hashes(bytes)});
        }
        table.keys.push_back(key);
        table.streams.push_back(framework_test::brotli_encode(bytes));
    }
    for (std::size_t i = 0; i < table.keys.size(); ++i) {
        table.assets.push_back({table.keys[i], table.streams[i]});
    }
    return table;
}

std::string json_string(std::string_view text) { return json::serialize(json::string(text)); }

std::string arg_text(const framework::Invoke& call, std::string_view key) {
    auto value = json::parse(call.args_json());
    const auto* found = value.as_object().if_contains(key);
    return found != nullptr && found->is_string() ? std::string(found->as_string()) : std::string();
}

std::int64_t arg_integer(const framework::Invoke& call, std::string_view key) {
    auto value = json::parse(call.args_json());
    const auto* found = value.as_object().if_contains(key);
    return found != nullptr && found->is_int64() ? found->as_int64() : 0;
}

bool handle(framework::AppHandle app, framework::Invoke& call) {
    auto& state = app.state<TestState>();
    const auto name = call.command();
    if (name == "echo") {
        call.resolve(call.args_json());
    } else if (name == "fail") {
        call.reject(arg_text(call, "message"));
    } else if (name == "ping") {
        call.resolve(json_string("pong"));
    } else if (name == "on_main_thread") {
        call.resolve(app.on_main_thread() ? "true" : "false");
    } else if (name == "task_wait") {
        // Holds one runtime thread until task_release; the main thread must
        // stay free meanwhile.
        boost::asio::post(app.runtime().executor(), [app, call = std::move(call)]() mutable {
            app.state<TestState>().task_gate.acquire();
            call.resolve(app.on_main_thread() ? R"({"main":true})" : R"({"main":false})");
        });
    } else if (name == "task_release") {
        state.task_gate.release();
        call.resolve("null");
    } else if (name == "emit_burst") {
        auto event = arg_text(call, "event");
        auto count = arg_integer(call, "count");
        boost::asio::post(app.runtime().executor(), [app, event, count, call = std::move(call)]() mutable {
            bool all_sent = true;
            for (std::int64_t i = 0; i < count; ++i) {
                all_sent = app.emit(event, R"({"n":)" + std::to_string(i) + "}") && all_sent;
            }
            call.resolve(all_sent ? "true" : "false");
        });
    } else if (name == "record") {
        std::lock_guard lock(state.mutex);
        state.recorded.push_back(arg_text(call, "from"));
        call.resolve("null");
    } else if (name == "recorded") {
        std::lock_guard lock(state.mutex);
        call.resolve(json::serialize(json::value_from(state.recorded)));
    } else if (name == "drag_count") {
        call.resolve(std::to_string(state.drags.load()));
    } else if (name == "count") {
        call.resolve(std::to_string(++state.counter));
    } else if (name == "setup_info") {
        std::lock_guard lock(state.mutex);
        json::object info{{"calls", state.setup_calls.load()},
                          {"window", state.window_at_setup.load()},
                          {"plugins", json::value_from(state.plugin_starts)}};
        call.resolve(json::serialize(info));
    } else if (name == "window_ops") {
        auto main = app.get_window("main");
        json::object result{{"found", main.has_value()}, {"other", app.get_window("other").has_value()}};
        if (main) {
            result["label"] = main->label();
            result["unminimize"] = main->unminimize();
            result["show"] = main->show();
            result["focus"] = main->set_focus();
        }
        call.resolve(json::serialize(result));
    } else if (name == "process_id") {
        call.resolve(std::to_string(::getpid()));
    } else if (name == "unanswered") {
        // Taken but never answered: the framework rejects it.
    } else {
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string data_dir;
    int exit_in_setup = -1;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg.starts_with("--data-dir=")) {
            data_dir = arg.substr(11);
        } else if (arg.starts_with("--exit-in-setup=")) {
            exit_in_setup = std::stoi(std::string(arg.substr(16)));
        } else {
            args.push_back(argv[i]);
        }
    }

    PageTable pages = load_pages();
    framework::Context context;
    context.product_name = "Framework Test";
    context.version = "2.3.4";
    context.identifier = "org.example.framework-test";
    framework::WindowConfig window;
    window.title = "Framework Test";
    window.width = 640;
    window.height = 480;
    window.min_width = 320;
    window.min_height = 240;
    context.windows.push_back(window);
    context.security.content_security_policy =
        "default-src 'self'; img-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'self'";
    context.security.page_script_hashes = pages.hashes;
    context.capabilities.push_back({"default",
                                    {"main"},
                                    {"core:event:default", "core:window:default", "core:app:default",
                                     "core:path:default", "deep-link:default"},
                                    true});
    context.deep_link_schemes = {"frameworktest"};
    context.assets.files = pages.assets;
    context.data_directory = data_dir;

    auto state = std::make_unique<TestState>();
    TestState& shared = *state;
    framework::testing::set_move_drag_observer(
        [&shared](std::string_view, int, int, int) { ++shared.drags; });

    framework::Builder builder;
    builder.plugin(std::make_unique<RecordingPlugin>("first", shared))
        .plugin(framework::SingleInstancePlugin{})
        .plugin(framework::DeepLinkPlugin{})
        .plugin(std::make_unique<RecordingPlugin>("second", shared))
        .manage(std::move(state))
        .setup([exit_in_setup](framework::AppHandle app) {
            auto& test = app.state<TestState>();
            ++test.setup_calls;
            test.window_at_setup = app.get_window("main").has_value();
            // A subscriber holding the handle, as programs write them; the
            // framework must still let the application go at the end.
            app.deep_link().on_open_url([app](std::vector<std::string>) { (void)app; });
            if (exit_in_setup >= 0) {
                std::thread([app, exit_in_setup] { app.exit(exit_in_setup); }).detach();
            }
        })
        .invoke_handler(handle);
    auto code = builder.run(std::move(context), static_cast<int>(args.size()), args.data());
    if (!code) {
        std::fprintf(stderr, "error while running the framework test program: %s\n", code.error().c_str());
        return 101;
    }
    return *code;
}
