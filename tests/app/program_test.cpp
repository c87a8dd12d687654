// The real executable: its start without a display, and its window driven
// through WebDriver.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "app/program_process.hpp"
#include "app/webdriver.hpp"
#include "platform/fixtures.hpp"

namespace fs = std::filesystem;
using app_test::json;
using testing::HasSubstr;

namespace {

const std::string program = ZELVO_DOCK_EXE;

// Every folder the program or its web view writes to lies in the test's
// own folder, its per-user runtime folder included, so that runs in
// parallel never meet as instances of one user.
class RealProgram : public testing::Test {
protected:
    RealProgram() {
        const fs::path runtime = fs::path(folder_.path()) / "runtime";
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    }

    std::map<std::string, std::optional<std::string>> environment() const {
        return {
            {"LOCALAPPDATA", folder_ / "local"},     {"APPDATA", folder_ / "roaming"},
            {"PUBLIC", folder_ / "public"},          {"HOME", folder_ / "home"},
            {"XDG_DATA_HOME", folder_ / "home/data"}, {"XDG_CONFIG_HOME", folder_ / "home/config"},
            {"XDG_CACHE_HOME", folder_ / "home/cache"}, {"XDG_RUNTIME_DIR", folder_ / "runtime"},
        };
    }

    test_support::TempFolder folder_;
};

TEST_F(RealProgram, WithoutADisplayEndsWithExitCode101AndTheLoopsText) {
    auto changes = environment();
    changes["DISPLAY"] = std::nullopt;
    changes["WAYLAND_DISPLAY"] = std::nullopt;
    const std::string output = folder_ / "output.txt";
    app_test::ChildProcess child({program}, app_test::environment_with(changes), output);
    EXPECT_EQ(child.wait(), 101);
    EXPECT_THAT(app_test::read_text(output), HasSubstr(": error while running Zelvo Dock: "));
}

// Started as WebDriver's browser, the program opens its window on the
// embedded page, which lists the products and shows, in the language and
// the settings dialog, the settings that get_settings answers.
TEST_F(RealProgram, WindowShowsTheSettingsFromTheCore) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (scripts/test provides one)";
    if (!fs::exists("/usr/bin/WebKitWebDriver")) GTEST_SKIP() << "needs WebKitWebDriver (package webkit2gtk-driver)";

    const fs::path settings_file = fs::path(folder_.path()) / "local/Zelvo Audio/Dock/settings.v2.json";
    fs::create_directories(settings_file.parent_path());
    std::ofstream(settings_file) << R"({"schema":3,"language":"de","installVst3":true,"installAudioUnit":false,)"
                                    R"("customVst3Enabled":true,"customVst3Directory":"/srv/plugins/vst3",)"
                                    R"("contentDirectory":"/srv/content","checkDockUpdatesAutomatically":false,)"
                                    R"("downloadDockUpdatesAutomatically":false})";
    // What a write cut short by an earlier end of the program left behind,
    // and one that a running write may still own.
    const fs::path stale = settings_file.parent_path() / ".tmpStale1";
    const fs::path fresh = settings_file.parent_path() / ".tmpFresh1";
    std::ofstream(stale) << "left";
    std::ofstream(fresh) << "left";
    fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::hours(1));

    const int port = app_test::free_loopback_port();
    app_test::ChildProcess driver({"WebKitWebDriver", "--port=" + std::to_string(port)},
                                  app_test::environment_with(environment()), folder_ / "driver.txt");
    app_test::WebDriver webdriver(port);
    webdriver.wait_until_ready();
    webdriver.start_session(program, json::array({"--automation"}));
    webdriver.command("POST", "/timeouts", {{"script", 600000}});

    // The interface has settled once the product list has loaded and the
    // stored language has arrived; builds without the front-end tool chain
    // carry a placeholder page that lists the settings instead.
    const json state = webdriver.execute(R"js(
        const done = arguments[arguments.length - 1];
        const started = Date.now();
        const check = () => {
          const main = document.querySelector("main");
          if (main && !main.classList.contains("app-shell") && main.dataset.state !== "loading") {
            return done("placeholder " + main.dataset.state);
          }
          const language = document.querySelector(".language-button");
          if (main && !document.querySelector(".catalog-loading") && language && language.textContent === "DE") {
            return done("interface");
          }
          if (Date.now() - started > 120000) return done("unsettled: " + document.body.innerText.slice(0, 500));
          setTimeout(check, 20);
        };
        check();)js",
                                         true);

    if (state == "placeholder ready") {
        const json shown = webdriver.execute(R"js(
            return Object.fromEntries([...document.querySelectorAll("[data-setting]")]
                .map((e) => [e.dataset.setting, e.textContent]));)js");
        const json expected = {
            {"schema", "3"},
            {"language", "de"},
            {"installVst3", "yes"},
            {"installAudioUnit", "no"},
            {"customVst3Enabled", "yes"},
            {"customVst3Directory", "/srv/plugins/vst3"},
            {"contentDirectory", "/srv/content"},
            {"checkDockUpdatesAutomatically", "no"},
            {"downloadDockUpdatesAutomatically", "no"},
        };
        EXPECT_EQ(shown, expected);
    } else {
        ASSERT_EQ(state, "interface") << app_test::read_text(folder_ / "driver.txt");
        EXPECT_EQ(webdriver.execute(R"js(return document.querySelector("nav .active").textContent;)js"), "Deine Produkte");
        EXPECT_GT(webdriver.execute(R"js(return document.querySelectorAll("article.product-row").length;)js"), 0);

        const json shown = webdriver.execute(R"js(
            const done = arguments[arguments.length - 1];
            document.querySelector("button.icon-utility").click();
            const read = () => {
              const form = document.querySelector("form.settings-dialog");
              if (!form) return setTimeout(read, 20);
              const rows = (selector, name, value) =>
                Object.fromEntries([...form.querySelectorAll(selector)].map((e) => [name(e), value(e)]));
              done({
                heading: form.querySelector("h2").textContent,
                toggles: rows("label.toggle-row", (e) => e.querySelector("strong").textContent,
                              (e) => e.querySelector("input").checked),
                folders: rows("label.path-field", (e) => e.querySelector("span").textContent,
                              (e) => e.querySelector("input").value),
              });
            };
            read();)js",
                                             true);
        const json expected = {
            {"heading", "Einstellungen"},
            {"toggles", {{"VST3", true}, {"Eigener VST3-Pfad", true}, {"Automatisch suchen", false}}},
            {"folders",
             {{"VST3-Ordner", "/srv/plugins/vst3"}, {"Standardpfad für die Installation von Inhalten", "/srv/content"}}},
        };
        EXPECT_EQ(shown, expected);
    }
    for (int i = 0; i < 500 && fs::exists(stale); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(fs::exists(stale)) << "the start removes what earlier writes left";
    EXPECT_TRUE(fs::exists(fresh));

    EXPECT_EQ(webdriver.command("GET", "/title"), "Zelvo Dock");
    EXPECT_EQ(webdriver.execute("return [window.innerWidth, window.innerHeight];"), json::array({1100, 780}));

    // Kept for a person to look at, once the page has painted what it shows.
    webdriver.execute("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(done));", true);
    const std::string base64 = webdriver.command("GET", "/screenshot").get<std::string>();
    std::string png(base64.size() / 4 * 3, '\0');
    const int decoded = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(png.data()),
                                        reinterpret_cast<const unsigned char*>(base64.data()),
                                        static_cast<int>(base64.size()));
    ASSERT_GT(decoded, 0);
    png.resize(static_cast<std::size_t>(decoded) - static_cast<std::size_t>(std::count(base64.end() - 2, base64.end(), '=')));
    EXPECT_EQ(png.substr(1, 3), "PNG");
    std::ofstream(fs::path(ZELVO_BINARY_DIR) / "tests/app/main-window.png", std::ios::binary) << png;

    webdriver.end_session();
}

}  // namespace
