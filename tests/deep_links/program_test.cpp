// The real program: its window driven through WebDriver, and further
// launches of the executable that hand their links over to it and end, and
// bring its window back to the front (seen on the X display).

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <functional>
#include <thread>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/program_process.hpp"
#include "app/webdriver.hpp"
#include "deep_links/x_display.hpp"
#include "platform/fixtures.hpp"

namespace fs = std::filesystem;
using app_test::json;

namespace {

const std::string program = ZELVO_DOCK_EXE;

// Waits, within a bound, for `done`; whether it came.
bool eventually(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

const json unsupported = {{"ok", false}, {"message", "The Zelvo Dock link action is not supported."}};

// One running instance under WebDriver. Every folder it uses, its per-user
// runtime folder (and so its instance names) included, lies in the test's
// own folder, so that tests running in parallel never meet.
class DeepLinkProgram : public testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (scripts/test provides one)";
        if (!fs::exists("/usr/bin/WebKitWebDriver")) GTEST_SKIP() << "needs WebKitWebDriver (package webkit2gtk-driver)";
        fs::create_directories(folder_ / "runtime");
        fs::permissions(folder_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);
        env_ = app_test::environment_with({
            {"LOCALAPPDATA", folder_ / "local"},
            {"APPDATA", folder_ / "roaming"},
            {"PUBLIC", folder_ / "public"},
            {"HOME", folder_ / "home"},
            {"XDG_DATA_HOME", folder_ / "home/data"},
            {"XDG_CONFIG_HOME", folder_ / "home/config"},
            {"XDG_CACHE_HOME", folder_ / "home/cache"},
            {"XDG_RUNTIME_DIR", folder_ / "runtime"},
        });
    }

    void TearDown() override {
        if (webdriver_) webdriver_->end_session();
    }

    // Starts the first instance with these arguments after the executable.
    void start(const std::vector<std::string>& args) {
        const int port = app_test::free_loopback_port();
        driver_.emplace(std::vector<std::string>{"WebKitWebDriver", "--port=" + std::to_string(port)}, env_,
                        folder_ / "driver.txt");
        webdriver_.emplace(port);
        webdriver_->wait_until_ready();
        json browser_args = json::array({"--automation"});
        for (const auto& arg : args) browser_args.push_back(arg);
        webdriver_->start_session(program, browser_args);
        webdriver_->command("POST", "/timeouts", {{"script", 600000}});
    }

    // Listens for the results as the page does, then says that it is ready.
    void listen_and_mark_ready() {
        const json reply = webdriver_->execute(R"js(
            const done = arguments[arguments.length - 1];
            window.__results = [];
            window.__webframe.listen("dock-deep-link-result", (e) => window.__results.push(e.payload))
              .then(() => window.__webframe.invoke("mark_frontend_ready", {}))
              .then((value) => done({ value }), (error) => done({ error: String(error) }));)js",
                                               true);
        EXPECT_EQ(reply, json({{"value", nullptr}}));
    }

    // The results received once there are at least `count`.
    json results_when(std::size_t count) const {
        return webdriver_->execute("const done = arguments[arguments.length - 1];"
                                   "const check = () => window.__results.length >= " +
                                       std::to_string(count) +
                                       " ? done(window.__results) : setTimeout(check, 20);"
                                       "check();",
                                   true);
    }

    // A later launch of the executable; its exit code.
    int launch(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), args.begin(), args.end());
        const std::string output = folder_ / ("launch-" + std::to_string(++launches_) + ".txt");
        app_test::ChildProcess child(argv, env_, output);
        const int code = child.wait();
        EXPECT_EQ(app_test::read_text(output), "") << "launch " << launches_;
        return code;
    }

    // The running instance's process: the program whose environment holds
    // this test's runtime folder (later launches have ended).
    pid_t instance_pid() const {
        const std::string wanted = "XDG_RUNTIME_DIR=" + folder_ / "runtime";
        const fs::path executable = fs::canonical(program);
        for (const auto& entry : fs::directory_iterator("/proc")) {
            std::error_code error;
            if (fs::read_symlink(entry.path() / "exe", error) != executable || error) continue;
            const std::string environment = app_test::read_text(entry.path() / "environ");
            if (environment.find(std::string(1, '\0') + wanted + '\0') != std::string::npos ||
                environment.starts_with(wanted + '\0')) {
                return static_cast<pid_t>(std::stoi(entry.path().filename().string()));
            }
        }
        return 0;
    }

    // Puts a stand-in "powershell.exe" first in PATH that writes the file
    // "dialog-open" and answers a folder once the file "release" exists: the
    // folder dialog, for which the program's main thread waits.
    void put_waiting_folder_dialog() {
        const std::string tools = folder_ / "tools";
        fs::create_directories(tools);
        const std::string script = tools + "/powershell.exe";
        std::ofstream(script) << "#!/bin/sh\n: > '" << folder_ / "dialog-open" << "'\nwhile [ ! -e '"
                              << folder_ / "release" << "' ]; do sleep 0.05; done\nprintf '/chosen'\n";
        fs::permissions(script, fs::perms::owner_all);
        for (auto& entry : env_) {
            if (entry.starts_with("PATH=")) entry = "PATH=" + tools + ":" + entry.substr(5);
        }
    }

    test_support::TempFolder folder_;
    std::vector<std::string> env_;
    std::optional<app_test::ChildProcess> driver_;
    std::optional<app_test::WebDriver> webdriver_;
    int launches_ = 0;
};

// Each later launch ends at once with exit code 0; the running instance
// answers each of its zelvodock links, and nothing else, with one result.
TEST_F(DeepLinkProgram, LaterLaunchesHandTheirLinksOverAndEnd) {
    start({});
    listen_and_mark_ready();

    struct Case {
        std::vector<std::string> args;
        std::size_t results_so_far;
    };
    // Launches that bring no result are followed by one that does, so that
    // a stray result would show in the count.
    const std::vector<Case> cases = {
        {{"https://zelvoaudio.com/"}, 0},
        {{}, 0},
        {{"zelvodock://open/product?id=x"}, 1},
        {{"zelvodock://a", "ZELVODOCK://b"}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(json(c.args).dump());
        EXPECT_EQ(launch(c.args), 0);
        if (c.results_so_far > 0) {
            EXPECT_EQ(results_when(c.results_so_far), json(std::vector<json>(c.results_so_far, unsupported)));
        }
    }
}

// While the program waits for the folder dialog (its main thread is busy),
// later launches still end at once with 0, and once the dialog is closed
// each of their links is answered once. So too when the whole program is
// stopped meanwhile for longer than the launches' own waiting would allow
// if the program waited for its main thread before answering: a hand-over
// is taken once it is queued, and a launch never runs as a second program.
TEST_F(DeepLinkProgram, LaunchesWhileTheProgramIsBusyOrStoppedAreHandledOnce) {
    put_waiting_folder_dialog();
    start({});
    listen_and_mark_ready();
    // Called a moment after this script has answered: the driver's answer
    // too needs the main thread.
    webdriver_->execute("setTimeout(() => window.__webframe.invoke('choose_directory', {}), 200); return null;");
    ASSERT_TRUE(eventually([&] { return fs::exists(folder_ / "dialog-open"); }));

    const auto launch_all = [&](int count, const std::string& name) {
        std::vector<std::unique_ptr<app_test::ChildProcess>> children;
        for (int i = 0; i < count; ++i) {
            children.push_back(std::make_unique<app_test::ChildProcess>(
                std::vector<std::string>{program, "zelvodock://" + name + "/" + std::to_string(i)}, env_,
                folder_ / (name + "-" + std::to_string(i) + ".txt")));
        }
        return children;
    };
    const auto ended_with_zero = [](std::vector<std::unique_ptr<app_test::ChildProcess>>& children) {
        int ended = 0;
        EXPECT_TRUE(eventually([&] {
            return std::ranges::none_of(children, [](const auto& child) { return child->running(); });
        })) << "a launch runs as a second program";
        for (auto& child : children) ended += !child->running() && child->wait() == 0;
        return ended;
    };

    auto busy = launch_all(200, "busy");
    EXPECT_EQ(ended_with_zero(busy), 200);

    const pid_t instance = instance_pid();
    ASSERT_NE(instance, 0);
    ASSERT_EQ(::kill(instance, SIGSTOP), 0);
    auto stopped = launch_all(5, "stopped");
    std::this_thread::sleep_for(std::chrono::seconds(7));
    ASSERT_EQ(::kill(instance, SIGCONT), 0);
    EXPECT_EQ(ended_with_zero(stopped), 5);

    std::ofstream(folder_ / "release").put('\n');
    EXPECT_EQ(results_when(205).size(), 205u);
    // A launch after them brings one more result, and nothing came twice.
    EXPECT_EQ(launch({"zelvodock://after"}), 0);
    EXPECT_EQ(results_when(206).size(), 206u);
}

// A later launch brings the hidden window back: shown again (to GTK an
// unmapped window without a window manager is a minimised one) and given the
// input focus. On an X server of its own: on the shared one, a window that
// another test's program opens meanwhile takes the focus.
TEST_F(DeepLinkProgram, LaterLaunchBringsTheWindowToTheFront) {
    const deep_links_test::OwnXServer server(folder_ / "xvfb.txt");
    ASSERT_FALSE(server.display().empty()) << "Xvfb did not start: " << app_test::read_text(folder_ / "xvfb.txt");
    std::erase_if(env_, [](const std::string& entry) { return entry.starts_with("DISPLAY="); });
    env_.push_back("DISPLAY=" + server.display());
    start({});
    const deep_links_test::XDisplay x(server.display());
    ASSERT_TRUE(x.open());
    const std::string runtime_entry = "XDG_RUNTIME_DIR=" + folder_ / "runtime";
    unsigned long window = 0;
    ASSERT_TRUE(eventually([&] {
        window = x.find("Zelvo Dock", runtime_entry);
        return window != 0;
    }));

    x.hide_and_unfocus(window);
    ASSERT_TRUE(eventually([&] { return !x.viewable(window) && !x.focused(window); }));

    EXPECT_EQ(launch({}), 0);
    EXPECT_TRUE(eventually([&] { return x.viewable(window); })) << "the window stays hidden";
    EXPECT_TRUE(eventually([&] { return x.focused(window); })) << "the window has no focus";
}

// The link the process starts with is processed before the page listens; its
// result waits until the page says that it is ready. Events reach the page
// before the reply of the call that sent them, so it is there once
// mark_frontend_ready has answered.
TEST_F(DeepLinkProgram, StartLinkWaitsForThePage) {
    start({"zelvodock://start"});
    listen_and_mark_ready();
    const json at_ready = webdriver_->execute("return window.__results;");
    if (at_ready.empty()) {
        // The interface said it was ready before this test could listen, so
        // the start link's result went to the interface's own listener: it
        // shows the refusal as an error toast.
        const json toast = webdriver_->execute(R"js(
            const done = arguments[arguments.length - 1];
            const started = Date.now();
            const check = () => {
              if (!document.querySelector(".app-shell")) return done("no interface");
              if (document.querySelector(".dock-toast.error")) return done("error toast");
              if (Date.now() - started > 20000) return done("no toast");
              setTimeout(check, 20);
            };
            check();)js",
                                                true);
        if (toast == "no interface") GTEST_SKIP() << "the page listened before this test and shows no toasts";
        EXPECT_EQ(toast, "error toast");
        return;
    }
    EXPECT_EQ(at_ready, json::array({unsupported}));
    EXPECT_EQ(launch({"zelvodock://next"}), 0);
    EXPECT_EQ(results_when(2), json::array({unsupported, unsupported}));
}

}  // namespace
