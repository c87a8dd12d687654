#pragma once
// The shared fixture of the user journeys: a world of fresh folders, the
// local service, the stand-ins for PowerShell, the folder chooser, the link
// opener and the installers first in PATH, and the real program under
// WebDriver. A journey acts only as a user does (presses at the centre of a
// control, typing, keys); scripts in the page only read what it shows.
//
// Every failure names the journey and its step and keeps a screenshot; the
// screenshots of a journey lie in screenshots/<journey>/ of the build folder.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fake_service/fake_service.hpp"
#include "framework/webdriver.hpp"
#include "platform/fixtures.hpp"

namespace journeys {

namespace json = boost::json;
namespace fs = std::filesystem;

// A control as a journey names it: what a reader of the failure sees, and a
// JavaScript expression (with the helpers of `page_helpers`) that finds it.
struct Control {
    std::string name;
    std::string expression;
};

// The helpers that every page expression may use:
//   row(name)            the product row whose title is `name`
//   byText(css, text)    the first element matching `css` whose text (or
//                        accessible name) is `text`
Control row_part(std::string_view product, std::string_view part_css, std::string_view what);
Control button(std::string_view css, std::string_view text);
Control element(std::string_view name, std::string_view css);

class Journey : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // ------------------------------------------------------------ the world
    fs::path world(std::string_view relative = {}) const;
    fs::path vst3_folder() const { return world("common/VST3"); }
    fs::path dock_folder() const { return world("local/Zelvo Audio/Dock"); }
    fs::path downloads() const { return dock_folder() / "Downloads"; }
    // The folder the stand-in folder chooser answers with.
    fs::path chosen_folder() const { return world("chosen/VST3 Plug-ins"); }
    // A plug-in bundle on disk as its installer leaves it.
    void put_bundle(std::string_view bundle, std::string_view version) const;
    // The service's catalogue: the built-in products with TAVRIN an
    // instrument and QUORVE a stable release, so that the list shows where it
    // came from.
    void start_service(std::string_view items = {});
    void stop_service();

    // ----------------------------------------------------------- the program
    // Starts the program under WebDriver and waits until its first product
    // list has loaded.
    void launch();
    void quit();
    // A second launch of the executable with these arguments; its exit code.
    int launch_again(const std::vector<std::string>& args) const;

    // ------------------------------------------------------------ the steps
    void step(std::string name);
    [[noreturn]] void fail(const std::string& what);
    // Keeps a screenshot after checking that the window is not blank and that
    // `key` is on screen and not covered.
    void screenshot(const Control& key);

    // Reads from the page (a function body that returns a value).
    json::value read(const std::string& body);
    // Waits until the expression is truthy; its value. Fails with `what` and
    // the value of `shown` (by default the window's text).
    json::value wait_until(const std::string& what, const std::string& expression, int timeout_ms = 20000,
                           const std::string& shown = "document.body.innerText.slice(0, 400)");
    std::string text_of(const Control& control);

    // A pointer press at the centre of the control, once it is there, enabled
    // and still; fails when the point holds another element.
    void press(const Control& control);
    // The same where the control is shown now, without scrolling it into
    // view first: a press that only reaches what the user can see.
    void press_where_shown(const Control& control);
    // Turns the mouse wheel over the control's centre by `delta_y` pixels
    // (positive scrolls towards the end).
    void wheel(const Control& over, int delta_y);
    // The same through WebDriver's element click.
    void click(const Control& control);
    // Where the centre of the control lies and whether a press there reaches
    // it (after scrolling it into view, unless `scroll` is false).
    struct Reach {
        bool ok = false;
        std::string detail;  // why not, when not
        int x = 0, y = 0;    // the centre, in the window's page coordinates
    };
    Reach reach(const Control& control, bool scroll = true);
    // Types into the field, after emptying it when `replace` is set.
    void type(const Control& field, const std::string& text, bool replace = false);
    // A key pressed and released where the focus is.
    void key(const char* key);
    static constexpr const char* enter_key = "\xee\x80\x87";   // U+E007
    static constexpr const char* escape_key = "\xee\x80\x8c";  // U+E00C

    // Sets the window's outer size; the size it got.
    std::pair<int, int> resize(int width, int height);

    // Records, on every change of the page, each row's label, status,
    // action and progress line, with the time: window.__rows[name].
    void record_rows();
    json::array recorded(std::string_view product);
    // The phases of the operation events sent for the product since
    // record_rows(), each run once.
    std::vector<std::string> phases_sent(std::string_view product);

    std::string journey_;
    std::string step_ = "setting up";
    int shots_ = 0;
    int launches_ = 0;

private:
    std::string element_id(const Control& control);
    void press_at(const Control& control, bool scroll);
    void perform(const json::object& input, const std::string& what);
    json::value run_async(const std::string& body);
    json::value command(const std::string& method, const std::string& path, const json::value& body = nullptr);
    void save_screenshot(const std::string& label, bool check);

    fs::path root_;
    fs::path shots_dir_;
    std::optional<test_support::TempFolder> runtime_;
    std::optional<fake_service::FakeService> service_;
    std::string service_url_;
    std::unique_ptr<framework_test::WebDriver> driver_;
    std::unique_ptr<framework_test::Session> session_;
};

}  // namespace journeys
