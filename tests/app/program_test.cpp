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
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

    // WebKitWebDriver for this test, with the program as its browser in a
    // session of `webdriver_`.
    void start_window() {
        const int port = app_test::free_loopback_port();
        driver_ = std::make_unique<app_test::ChildProcess>(
            std::vector<std::string>{"WebKitWebDriver", "--port=" + std::to_string(port)},
            app_test::environment_with(environment()), folder_ / "driver.txt");
        webdriver_ = std::make_unique<app_test::WebDriver>(port);
        webdriver_->wait_until_ready();
        webdriver_->start_session(program, json::array({"--automation"}));
        webdriver_->command("POST", "/timeouts", {{"script", 600000}});
    }

    // Waits until the page has settled: "interface" once the expression
    // `settled` holds in the interface, or "placeholder" and its state for
    // builds without the front-end tool chain, which carry a placeholder page.
    json wait_for_page(const std::string& settled) const {
        return webdriver_->execute(R"js(
            const done = arguments[arguments.length - 1];
            const started = Date.now();
            const check = () => {
              const main = document.querySelector("main");
              if (main && !main.classList.contains("app-shell") && main.dataset.state !== "loading") {
                return done("placeholder " + main.dataset.state);
              }
              if (main && ()js" + settled + R"js()) return done("interface");
              if (Date.now() - started > 120000) return done("unsettled: " + document.body.innerText.slice(0, 500));
              setTimeout(check, 20);
            };
            check();)js",
                                   true);
    }

    std::map<std::string, std::optional<std::string>> environment() const {
        return {
            {"LOCALAPPDATA", folder_ / "local"},     {"APPDATA", folder_ / "roaming"},
            {"PUBLIC", folder_ / "public"},          {"HOME", folder_ / "home"},
            {"XDG_DATA_HOME", folder_ / "home/data"}, {"XDG_CONFIG_HOME", folder_ / "home/config"},
            {"XDG_CACHE_HOME", folder_ / "home/cache"}, {"XDG_RUNTIME_DIR", folder_ / "runtime"},
            {"COMMONPROGRAMFILES", folder_ / "common"},
        };
    }

    // Keys pressed together and released in the reverse order, where the
    // focus is (keys as WebDriver names them).
    void press_keys(const std::vector<std::string>& keys) const {
        json actions = json::array();
        for (const std::string& key : keys) actions.push_back({{"type", "keyDown"}, {"value", key}});
        for (auto key = keys.rbegin(); key != keys.rend(); ++key) actions.push_back({{"type", "keyUp"}, {"value", *key}});
        webdriver_->command("POST", "/actions", {{"actions", json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", actions}}})}});
    }

    // The focused control: its name, and whether it lies in an open dialog.
    json focused() const {
        return webdriver_->execute(R"js(
            const active = document.activeElement;
            const dialog = document.querySelector(".modal-layer");
            return [active.getAttribute("aria-label") || active.textContent, dialog !== null && dialog.contains(active)];)js");
    }

    // A WebDriver click (a press at the element's centre) on the first
    // element that matches the selector and shows this text or name.
    void click(const std::string& selector, const std::string& text) const {
        const json element = webdriver_->execute(R"js(
            return [...document.querySelectorAll(arguments[0])]
              .find((e) => e.textContent.trim() === arguments[1] || e.getAttribute("aria-label") === arguments[1]);)js",
                                                 false, json::array({selector, text}));
        ASSERT_TRUE(element.is_object()) << selector << " \"" << text << "\" is not there";
        webdriver_->command("POST", "/element/" + element.begin().value().get<std::string>() + "/click");
    }

    test_support::TempFolder folder_;
    std::unique_ptr<app_test::ChildProcess> driver_;
    std::unique_ptr<app_test::WebDriver> webdriver_;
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

    start_window();
    app_test::WebDriver& webdriver = *webdriver_;

    // The interface has settled once the product list has loaded and the
    // stored language has arrived; the placeholder page lists the settings.
    const json state = wait_for_page(
        R"js(!document.querySelector(".catalog-loading") && document.querySelector(".language-button")?.textContent === "DE")js");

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

// The debug build carries the sanitizers: the program left running with its
// window for more than half a minute must neither be ended by a report nor
// stop answering; a second launch is then handed over to it and ends with 0.
TEST_F(RealProgram, WindowStaysAliveAndAnswersAfterHalfAMinute) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (scripts/test provides one)";
    const std::string output = folder_ / "output.txt";
    app_test::ChildProcess first({program}, app_test::environment_with(environment()), output);
    for (int second = 0; second < 35 && first.running(); ++second) std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_TRUE(first.running()) << app_test::read_text(output);

    app_test::ChildProcess second({"timeout", "30", program, "zelvodock://open"},
                                  app_test::environment_with(environment()), folder_ / "second.txt");
    EXPECT_EQ(second.wait(), 0) << app_test::read_text(folder_ / "second.txt");
    EXPECT_TRUE(first.running()) << app_test::read_text(output);
    EXPECT_THAT(app_test::read_text(output), testing::Not(HasSubstr("runtime error")));
}

// The product list scrolls at the default and at the minimum window size,
// and the web view's overlay scrollbar lies over the list's right edge: the
// row controls must stay clear of it, so that a real press at a control's
// centre reaches the control. Also the stylesheet's looks that a simulated
// page cannot tell: the error line of a confirmation and dimmed disabled
// row buttons.
TEST_F(RealProgram, RowControlsTakePressesAtTheirCentreBesideTheScrollbar) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (scripts/test provides one)";
    if (!fs::exists("/usr/bin/WebKitWebDriver")) GTEST_SKIP() << "needs WebKitWebDriver (package webkit2gtk-driver)";
    start_window();
    app_test::WebDriver& webdriver = *webdriver_;

    const json page = wait_for_page(R"js(document.querySelector(".product-row") && !document.querySelector(".catalog-loading"))js");
    if (page.get<std::string>().starts_with("placeholder")) GTEST_SKIP() << "this build carries the placeholder page";
    ASSERT_EQ(page, "interface") << app_test::read_text(folder_ / "driver.txt");

    for (const auto& [width, height] : {std::pair{1100, 780}, std::pair{780, 580}}) {
        SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
        webdriver.command("POST", "/window/rect", {{"width", width}, {"height", height}});
        // The new size has reached the page once two frames have been drawn at it.
        const json inner = webdriver.execute(R"js(
            const [done, width, height] = [arguments[2], arguments[0], arguments[1]];
            const check = () => window.innerWidth === width && window.innerHeight === height
              ? requestAnimationFrame(() => requestAnimationFrame(() => done([width, height])))
              : setTimeout(check, 20);
            setTimeout(() => done([window.innerWidth, window.innerHeight]), 10000);
            check();)js",
                                             true, json::array({width, height}));
        ASSERT_EQ(inner, json::array({width, height}));
        ASSERT_TRUE(webdriver.execute(R"js(
            const list = document.querySelector(".product-list");
            return list.scrollHeight > list.clientHeight;)js"))
            << "the list no longer scrolls at this size, so the check below proves nothing";

        const json buttons = webdriver.command("POST", "/elements", {{"using", "css selector"}, {"value", ".row-menu"}});
        ASSERT_FALSE(buttons.empty());
        for (std::size_t index = 0; index < buttons.size(); ++index) {
            SCOPED_TRACE("row " + std::to_string(index + 1));
            const std::string element = buttons[index].begin().value().get<std::string>();
            // The driver scrolls the button into view and presses at its
            // centre; it refuses when that point is not the button's.
            try {
                webdriver.command("POST", "/element/" + element + "/click");
            } catch (const std::runtime_error& error) {
                ADD_FAILURE() << error.what();
                continue;
            }
            const json state = webdriver.execute(R"js(
                const button = document.querySelectorAll(".row-menu")[arguments[0]];
                const box = button.getBoundingClientRect();
                const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
                return {hit: button.contains(hit), menu: button.parentElement.querySelector(".product-menu") !== null};)js",
                                                 false, json::array({index}));
            EXPECT_EQ(state, json({{"hit", true}, {"menu", true}}));
            // A second press closes it again.
            webdriver.command("POST", "/element/" + element + "/click");
        }
        EXPECT_EQ(webdriver.execute(R"js(return document.querySelectorAll(".product-menu").length;)js"), 0);
    }

    // The looks are read from elements built as the components build them.
    const json looks = webdriver.execute(R"js(
        const layer = document.createElement("div");
        layer.innerHTML = '<div class="confirm-dialog"><p>Text</p><p class="form-error">Error</p></div>' +
          '<article class="product-row"><button class="row-action installed" disabled>Installed</button>' +
          '<button class="row-action updating" disabled>Updating</button>' +
          '<button class="row-action available">Install</button></article>';
        document.body.append(layer);
        const look = (selector, ...keys) => {
          const style = getComputedStyle(layer.querySelector(selector));
          return Object.fromEntries(keys.map((key) => [key, style[key]]));
        };
        const found = {
          text: look(".confirm-dialog p:first-child", "color", "fontSize"),
          error: look(".form-error", "color", "fontSize", "lineHeight", "marginTop"),
          installed: look(".row-action.installed", "opacity"),
          updating: look(".row-action.updating", "opacity"),
          available: look(".row-action.available", "opacity"),
        };
        layer.remove();
        return found;)js");
    const json expected = {
        {"text", {{"color", "rgb(162, 167, 170)"}, {"fontSize", "12px"}}},
        {"error", {{"color", "rgb(230, 139, 130)"}, {"fontSize", "11px"}, {"lineHeight", "16.5px"}, {"marginTop", "16px"}}},
        {"installed", {{"opacity", "0.58"}}},
        {"updating", {{"opacity", "0.58"}}},
        {"available", {{"opacity", "1"}}},
    };
    EXPECT_EQ(looks, expected);

    webdriver.end_session();
}

// Keys as WebDriver names them.
const std::string tab_key = "\uE004";
const std::string shift_key = "\uE008";
const std::string escape_key = "\uE00C";
const std::string space_key = " ";

// The settings dialog in the real web view: focus moves into it, the
// browser's own Tab order and the wrap at its ends keep focus inside, and
// Escape closes it and gives focus back to the settings button.
TEST_F(RealProgram, SettingsDialogKeepsTheKeyboardInside) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (scripts/test provides one)";
    if (!fs::exists("/usr/bin/WebKitWebDriver")) GTEST_SKIP() << "needs WebKitWebDriver (package webkit2gtk-driver)";
    start_window();
    app_test::WebDriver& webdriver = *webdriver_;
    const json page = wait_for_page(R"js(!document.querySelector(".catalog-loading"))js");
    if (page.get<std::string>().starts_with("placeholder")) GTEST_SKIP() << "this build carries the placeholder page";
    ASSERT_EQ(page, "interface") << app_test::read_text(folder_ / "driver.txt");

    const json settings = webdriver.command("POST", "/element", {{"using", "css selector"}, {"value", ".icon-utility"}});
    webdriver.command("POST", "/element/" + settings.begin().value().get<std::string>() + "/click");
    EXPECT_EQ(focused(), json::array({"Close settings", true}));
    press_keys({shift_key, tab_key});
    EXPECT_EQ(focused(), json::array({"Save Settings", true}));
    press_keys({tab_key});
    EXPECT_EQ(focused(), json::array({"Close settings", true}));
    // Once round the dialog's controls by the browser's own order.
    for (int step = 0; step < 14; ++step) {
        press_keys({tab_key});
        EXPECT_TRUE(focused()[1].get<bool>()) << "step " << step << ": " << focused().dump();
    }
    press_keys({escape_key});
    EXPECT_EQ(webdriver.execute(R"js(return document.querySelector(".modal-layer") === null;)js"), true);
    EXPECT_EQ(focused(), json::array({"Settings", false}));

    webdriver.end_session();
}

// The two confirmations of a removal start on Cancel: a Space pressed at
// once cancels, removes nothing and does not tick "Remove creative data
// too"; focus then goes back to where the dialog came from.
TEST_F(RealProgram, RemovalConfirmationsStartOnCancel) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (scripts/test provides one)";
    if (!fs::exists("/usr/bin/WebKitWebDriver")) GTEST_SKIP() << "needs WebKitWebDriver (package webkit2gtk-driver)";
    // An installed product, whose options menu offers "Uninstall".
    const fs::path bundle = fs::path(folder_.path()) / "common/VST3/Hespel.vst3";
    fs::create_directories(bundle / "Contents/x86_64-win");
    std::ofstream(bundle / "Contents/x86_64-win/Hespel.vst3") << "ProductVersion=0.1.0\n";
    start_window();
    app_test::WebDriver& webdriver = *webdriver_;
    const json page = wait_for_page(R"js(!document.querySelector(".catalog-loading") &&
        [...document.querySelectorAll(".product-row")].some((r) => r.textContent.includes("HESPEL") &&
                                                                   !r.querySelector(".row-action.available")))js");
    if (page.get<std::string>().starts_with("placeholder")) GTEST_SKIP() << "this build carries the placeholder page";
    ASSERT_EQ(page, "interface") << app_test::read_text(folder_ / "driver.txt");
    const auto dialog_open = [&] {
        return webdriver.execute(R"js(return document.querySelector(".modal-layer") !== null;)js").get<bool>();
    };

    click(".row-menu", "HESPEL options");
    click(".product-menu button", "Uninstall");
    ASSERT_TRUE(dialog_open());
    EXPECT_EQ(focused(), json::array({"Cancel", true}));
    press_keys({space_key});
    EXPECT_FALSE(dialog_open()) << "a Space at once did not cancel; the creative-data choice is "
                                << webdriver.execute(R"js(return document.querySelector(".toggle-row input")?.checked;)js");
    EXPECT_EQ(focused(), json::array({"HESPEL options", false}));
    EXPECT_TRUE(fs::exists(bundle));

    click(".icon-utility", "Settings");
    click("button.danger-quiet", "Uninstall Zelvo Dock");
    ASSERT_TRUE(dialog_open());
    EXPECT_EQ(focused(), json::array({"Cancel", true}));
    press_keys({space_key});
    EXPECT_FALSE(dialog_open());
    EXPECT_EQ(focused(), json::array({"Settings", false}));

    webdriver.end_session();
}

}  // namespace
