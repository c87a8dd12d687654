// The real program removing itself: started from a folder of its own beside
// a stand-in uninstaller, asked through its page, it starts the uninstaller
// and ends with exit code 0 while the uninstaller runs on.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/program_process.hpp"
#include "app/webdriver.hpp"
#include "external/eventually.hpp"
#include "platform/fixtures.hpp"

namespace fs = std::filesystem;
using app_test::json;
using zelvo_test::eventually;

namespace {

void write_script(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, fs::perms::owner_exec, fs::perm_options::add);
}

// Records its arguments, then stays until the test lets it go (or half a
// minute has passed), and says when it has finished.
constexpr const char* uninstaller_script = R"sh(#!/bin/sh
here="${0%/*}"
printf '%s\n' "$@" end > "$here/arguments.txt"
i=0
while [ ! -e "$here/release" ] && [ "$i" -lt 600 ]; do sleep 0.05; i=$((i + 1)); done
: > "$here/finished"
)sh";

// WebDriver's browser: runs the program's copy and records its exit code.
// A signal from the driver is passed on, so no program outlives the test.
constexpr const char* launcher_script = R"sh(#!/bin/sh
here="${0%/*}"
"$here/install/zelvo-dock" "$@" &
child=$!
trap 'kill "$child" 2>/dev/null' TERM INT HUP
wait "$child"
status=$?
while kill -0 "$child" 2>/dev/null; do wait "$child"; status=$?; done
printf '%s\nend\n' "$status" > "$here/exit-code.txt"
)sh";

class ProgramRemoval : public testing::Test {
protected:
    ProgramRemoval() {
        const fs::path runtime = fs::path(folder_.path()) / "runtime";
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    }

    // Every folder the program or its web view writes to lies in the test's
    // own folder. The program is ended on purpose while its tasks (the
    // page's product list, the accessibility bridge's messages) may still
    // be under way: what they hold at that moment is no leak, so the leak
    // checker of sanitizer builds stays off and the exit code is the
    // program's own.
    std::map<std::string, std::optional<std::string>> environment() const {
        return {
            {"NO_AT_BRIDGE", "1"},                     {"ASAN_OPTIONS", "detect_leaks=0"},
            {"LOCALAPPDATA", folder_ / "local"},       {"APPDATA", folder_ / "roaming"},
            {"PUBLIC", folder_ / "public"},            {"HOME", folder_ / "home"},
            {"XDG_DATA_HOME", folder_ / "home/data"},  {"XDG_CONFIG_HOME", folder_ / "home/config"},
            {"XDG_CACHE_HOME", folder_ / "home/cache"}, {"XDG_RUNTIME_DIR", folder_ / "runtime"},
        };
    }

    // The program under its own name in a folder of its own: a hard link
    // where the file system allows one, else a copy.
    void install_program() const {
        const fs::path target = fs::path(folder_.path()) / "install/zelvo-dock";
        fs::create_directories(target.parent_path());
        std::error_code error;
        fs::create_hard_link(ZELVO_DOCK_EXE, target, error);
        if (error) fs::copy_file(ZELVO_DOCK_EXE, target);
    }

    std::string read(const std::string& name) const { return app_test::read_text(folder_ / name); }

    test_support::TempFolder folder_;
};

TEST_F(ProgramRemoval, StartsTheUninstallerAndEndsWithExitCode0WhileItRunsOn) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (scripts/test provides one)";
    if (!fs::exists("/usr/bin/WebKitWebDriver")) GTEST_SKIP() << "needs WebKitWebDriver (package webkit2gtk-driver)";

    install_program();
    write_script(folder_ / "install/unins000.exe", uninstaller_script);
    write_script(folder_ / "run-dock", launcher_script);

    const int port = app_test::free_loopback_port();
    app_test::ChildProcess driver({"WebKitWebDriver", "--port=" + std::to_string(port)},
                                  app_test::environment_with(environment()), folder_ / "driver.txt");
    app_test::WebDriver webdriver(port);
    webdriver.wait_until_ready();
    webdriver.start_session(folder_ / "run-dock", json::array({"--automation"}));
    // Whatever happens below, no window is left behind; once the program has
    // ended, its session is gone anyway.
    using EndSession = void (*)(app_test::WebDriver*);
    const std::unique_ptr<app_test::WebDriver, EndSession> session(&webdriver, [](app_test::WebDriver* client) {
        try {
            client->end_session();
        } catch (const std::runtime_error&) {
        }
    });
    webdriver.command("POST", "/timeouts", {{"script", 600000}});

    // The program may end before the driver has passed the reply on; the
    // exit code and the uninstaller's record below tell what happened then.
    std::optional<json> reply;
    try {
        reply = webdriver.execute(R"js(
            const done = arguments[arguments.length - 1];
            // Wait for the interface's first product list, so that no request
            // of the page is still on its way when the program ends.
            const settled = () => {
              const shell = document.querySelector(".app-shell");
              return !shell || (!document.querySelector(".catalog-loading") &&
                                document.querySelector("article.product-row"));
            };
            const call = () => {
              if (!window.__webframe || !settled()) return setTimeout(call, 20);
              window.__webframe.invoke("uninstall_dock", {}).then(
                  (value) => done({ok: value}), (error) => done({error: String(error)}));
            };
            call();)js",
                                  true);
    } catch (const std::runtime_error& lost) {
        std::cerr << "The reply did not reach the test: " << lost.what() << "\n";
    }
    if (reply) {
        ASSERT_EQ(*reply, json({{"ok", nullptr}}));
    }

    ASSERT_TRUE(eventually([&] { return read("exit-code.txt").ends_with("end\n"); })) << read("driver.txt");
    EXPECT_EQ(read("exit-code.txt"), "0\nend\n") << read("driver.txt");
    ASSERT_TRUE(eventually([&] { return read("install/arguments.txt").ends_with("end\n"); }));
    EXPECT_EQ(read("install/arguments.txt"), "/SILENT\n/SUPPRESSMSGBOXES\n/NORESTART\nend\n");

    // The program has ended; the uninstaller is still waiting to be let go.
    EXPECT_FALSE(fs::exists(folder_ / "install/finished"));
    std::ofstream(folder_ / "install/release").close();
    EXPECT_TRUE(eventually([&] { return fs::exists(folder_ / "install/finished"); }));
}

}  // namespace
