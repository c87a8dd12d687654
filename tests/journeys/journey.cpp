#include "journeys/journey.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <openssl/evp.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "fake_installer.hpp"
#include "platform/fixtures.hpp"

extern char** environ;

namespace journeys {

namespace {

constexpr const char* program = ZELVO_DOCK_EXE;
constexpr const char* element_key = "element-6066-11e4-a52e-4f735466cecf";

// What every page expression may use (see journey.hpp).
constexpr std::string_view helpers = R"js(
const row = (name) => [...document.querySelectorAll("article.product-row")]
  .find((r) => r.querySelector(".product-title")?.textContent === name) ?? null;
const byText = (css, text) => [...document.querySelectorAll(css)]
  .find((e) => e.textContent.trim() === text || e.getAttribute("aria-label") === text) ?? null;
const describe = (e) => {
  if (!e) return "nothing";
  const classes = typeof e.className === "string" && e.className.trim() ? "." + e.className.trim().split(/\s+/).join(".") : "";
  const text = (e.getAttribute("aria-label") ?? e.textContent ?? "").trim().slice(0, 40);
  return e.tagName.toLowerCase() + classes + (text ? ` "${text}"` : "");
};
const still = () => document.getAnimations()
  .every((a) => a.playState !== "running" || a.effect?.getTiming().iterations === Infinity);
)js";

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string js_string(std::string_view text) { return json::serialize(json::string(text)); }

std::string text_of_value(const json::value& value) {
    return value.is_string() ? std::string(value.as_string()) : json::serialize(value);
}

bool is_error(const json::value& value) { return value.is_object() && value.as_object().contains("error"); }

void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

std::string decode_base64(std::string_view text) {
    std::string bytes(text.size() / 4 * 3, '\0');
    const int decoded = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                        reinterpret_cast<const unsigned char*>(text.data()),
                                        static_cast<int>(text.size()));
    if (decoded < 0) return {};
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    bytes.resize(static_cast<std::size_t>(decoded) - padding);
    return bytes;
}

// Why the PNG does not show a drawn window, or nothing when it does: it must
// decode and not be one colour nearly everywhere.
std::string blank_png_reason(const std::string& png) {
    GError* error = nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &error);
    if (loader == nullptr) return "no PNG loader";
    const bool written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), &error) &&
                         gdk_pixbuf_loader_close(loader, &error);
    std::string reason;
    GdkPixbuf* image = written ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (image == nullptr) {
        reason = std::string("the screenshot is not a PNG: ") + (error ? error->message : "unreadable");
    } else {
        const int width = gdk_pixbuf_get_width(image);
        const int height = gdk_pixbuf_get_height(image);
        const int stride = gdk_pixbuf_get_rowstride(image);
        const int channels = gdk_pixbuf_get_n_channels(image);
        const guchar* pixels = gdk_pixbuf_get_pixels(image);
        long differing = 0;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const guchar* p = pixels + y * stride + x * channels;
                if (p[0] != pixels[0] || p[1] != pixels[1] || p[2] != pixels[2]) ++differing;
            }
        }
        // Text, artwork and lines of a drawn page cover far more than this.
        if (width == 0 || height == 0 || differing * 200 < static_cast<long>(width) * height) {
            std::ostringstream out;
            out << "the screenshot (" << width << " x " << height << ") is blank: " << differing
                << " pixels differ from the corner's colour";
            reason = out.str();
        }
    }
    if (error) g_error_free(error);
    g_object_unref(loader);
    return reason;
}

}  // namespace

Control row_part(std::string_view product, std::string_view part_css, std::string_view what) {
    return {std::string(product) + "'s " + std::string(what),
            "row(" + js_string(product) + ")?.querySelector(" + js_string(part_css) + ")"};
}

Control button(std::string_view css, std::string_view text) {
    return {"\"" + std::string(text) + "\"", "byText(" + js_string(css) + ", " + js_string(text) + ")"};
}

Control element(std::string_view name, std::string_view css) {
    return {std::string(name), "document.querySelector(" + js_string(css) + ")"};
}

// ---------------------------------------------------------------- the world

void Journey::SetUp() {
    journey_ = testing::UnitTest::GetInstance()->current_test_info()->name();
    if (::getenv("DISPLAY") == nullptr) {
        GTEST_SKIP() << "a journey needs a display of its own: run it through ctest (tests/journeys/run_journey.py)";
    }
    root_ = fs::path(ZELVO_JOURNEY_DIR) / "worlds" / journey_;
    shots_dir_ = fs::path(ZELVO_JOURNEY_DIR) / "screenshots" / journey_;
    fs::remove_all(root_);
    fs::remove_all(shots_dir_);
    fs::create_directories(shots_dir_);
    for (const char* folder : {"local", "roaming", "public", "common", "home"}) {
        fs::create_directories(world(folder));
    }
    // The instance's socket lies in the runtime folder, whose path must stay
    // short enough for a socket address.
    runtime_.emplace();

    set("LOCALAPPDATA", world("local"));
    set("APPDATA", world("roaming"));
    set("PUBLIC", world("public"));
    set("COMMONPROGRAMFILES", world("common"));
    set("XDG_RUNTIME_DIR", runtime_->path());
    set("HOME", world("home"));
    set("XDG_DATA_HOME", world("home/data"));
    set("XDG_CONFIG_HOME", world("home/config"));
    set("XDG_CACHE_HOME", world("home/cache"));
    // Nothing reaches out for the real service; local connections stay direct.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
        set(name, "http://127.0.0.1:9");
    }
    for (const char* name : {"no_proxy", "NO_PROXY"}) set(name, "localhost,127.0.0.1,::1");
    set("ZELVO_TEST_SERVICE_URL", "https://127.0.0.1:9/v1");
    set("NO_AT_BRIDGE", "1");

    // The stand-ins: PowerShell for removals, version reads and the folder
    // chooser; the link opener; the installers' log.
    const std::string path = ::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin";
    set("PATH", std::string(ZELVO_ELEVATING_POWERSHELL_DIR) + ":" + ZELVO_EXTERNAL_FAKE_BIN + ":" + path);
    set("ZELVO_FAKE_POWERSHELL_DELEGATE", ZELVO_JOURNEY_ROUTER);
    set("ZELVO_JOURNEY_VERSION_READER", ZELVO_VERSION_READER);
    set("ZELVO_JOURNEY_FOLDER_CHOOSER", std::string(ZELVO_EXTERNAL_FAKE_BIN) + "/powershell.exe");
    set("ZELVO_FAKE_TOOL_PRINT", chosen_folder().string() + "\r\n");
    set("ZELVO_FAKE_TOOL_LOG", world("tools.log"));
    set(zelvo_test::fake_installer::log_variable, world("installers.log"));
}

void Journey::TearDown() {
    quit();
    service_.reset();
    if (HasFailure()) {
        std::printf("Screenshots of journey %s: %s\n", journey_.c_str(), shots_dir_.c_str());
    }
}

fs::path Journey::world(std::string_view relative) const {
    return relative.empty() ? root_ / "world" : root_ / "world" / relative;
}

void Journey::put_bundle(std::string_view bundle, std::string_view version) const {
    const std::string name = std::string(bundle) + ".vst3";
    const fs::path inner = vst3_folder() / name / "Contents/x86_64-win";
    fs::create_directories(inner);
    std::ofstream(inner / name) << "ProductVersion=" << version << "\n";
}

void Journey::start_service(std::string_view items) {
    const fs::path catalog_file = root_ / "service-catalog.json";
    if (!fs::exists(catalog_file)) {
        std::ifstream in(fs::path(ZELVO_SOURCE_DIR) / "src/catalog/builtin_catalog.json");
        std::stringstream text;
        text << in.rdbuf();
        json::value catalog = json::parse(text.str());
        for (json::value& product : catalog.at("products").as_array()) {
            const auto id = product.at("id").as_string();
            if (id == "zelvo.tavrin") product.as_object()["category"] = "instrument";
            if (id == "zelvo.quorve") product.as_object()["releaseChannel"] = "stable";
        }
        std::ofstream(catalog_file) << json::serialize(catalog);
    }
    auto started = fake_service::FakeService::start({.files_dir = std::string(zelvo_test::fake_installer::files_dir),
                                                     .catalog_file = catalog_file.string(),
                                                     .unknown_ca = false});
    if (!started) fail("the local service did not start: " + started.error());
    service_.emplace(std::move(*started));
    set("ZELVO_TEST_SERVICE_URL", service_->base_url(items));
}

// The address stays: the program meets a closed port.
void Journey::stop_service() { service_.reset(); }

// ---------------------------------------------------------------- the program

void Journey::launch() {
    step("starting the program");
    driver_ = std::make_unique<framework_test::WebDriver>();
    if (!driver_->ready()) fail("WebKitWebDriver did not answer (its log: " + driver_->log_path() + ")");
    session_ = std::make_unique<framework_test::Session>(*driver_, program, std::vector<std::string>{"--automation"});
    if (!session_->ok()) fail("the program did not start as the session's browser: " + session_->error());
    command("POST", "/timeouts", json::object{{"script", 90000}});
    wait_until("the first product list",
               "document.querySelector('.app-shell') && !document.querySelector('.catalog-loading') && "
               "(document.querySelector('article.product-row') || document.querySelector('.empty-state'))",
               60000);
}

// The driver's log (the program's own output included) is kept beside the
// journey's world, one file per launch.
void Journey::quit() {
    session_.reset();
    if (!driver_) return;
    const std::string log = driver_->log_path();
    driver_.reset();
    std::error_code error;
    fs::rename(log, root_ / ("program-" + std::to_string(++launches_) + ".log"), error);
}

int Journey::launch_again(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (std::string& a : argv) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string output = (root_ / "second-launch.txt").string();
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int error = posix_spawn(&pid, program, &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) return -1;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > give_up) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// ---------------------------------------------------------------- the steps

// The step is also written down, for the runner to name it should the
// journey run out of time.
void Journey::step(std::string name) {
    step_ = std::move(name);
    std::ofstream(root_ / "step.txt") << step_;
}

void Journey::fail(const std::string& what) {
    if (session_) save_screenshot("FAILED " + step_, false);
    throw std::runtime_error("journey " + journey_ + ", step \"" + step_ + "\": " + what +
                             " (screenshots: " + shots_dir_.string() + ")");
}

// While the web process is busy (loading, or under a burst of events), the
// driver can refuse a command with a bare "unknown error" without having run
// it; such an answer is tried again for a while.
json::value Journey::command(const std::string& method, const std::string& path, const json::value& body) {
    if (!session_) fail("the program is not running");
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        json::value value = session_->command(method, path, body);
        const bool bare_unknown = is_error(value) && value.as_object().contains("message") &&
                                  value.at("error") == "unknown error" && value.at("message") == "";
        if (!bare_unknown || std::chrono::steady_clock::now() > give_up) return value;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
}

json::value Journey::run_async(const std::string& body) {
    return command("POST", "/execute/async",
                   json::object{{"script", "const done = arguments[arguments.length - 1];\n" + std::string(helpers) + body},
                                {"args", json::array{}}});
}

json::value Journey::read(const std::string& body) {
    const json::value value =
        command("POST", "/execute/sync", json::object{{"script", std::string(helpers) + body}, {"args", json::array{}}});
    if (is_error(value)) fail("a script that reads the page failed: " + json::serialize(value));
    return value;
}

json::value Journey::wait_until(const std::string& what, const std::string& expression, int timeout_ms,
                                const std::string& shown) {
    const std::string body = "const deadline = Date.now() + " + std::to_string(timeout_ms) +
                             ";\nconst tick = () => {\n  let value;\n  try { value = (" + expression +
                             "); } catch (e) { value = undefined; }\n"
                             "  if (value) return done({ value });\n"
                             "  if (Date.now() > deadline) return done({ timeout: " + shown + " });\n"
                             "  setTimeout(tick, 25);\n};\ntick();";
    const json::value reply = run_async(body);
    if (!reply.is_object() || !reply.as_object().contains("value")) {
        const std::string seen = reply.is_object() && reply.as_object().contains("timeout")
                                     ? "; the window shows: " + text_of_value(reply.as_object().at("timeout"))
                                     : "; the driver answered " + json::serialize(reply);
        fail("waited " + std::to_string(timeout_ms / 1000.0).substr(0, 4) + " s for " + what + seen);
    }
    return reply.as_object().at("value");
}

std::string Journey::text_of(const Control& control) {
    return text_of_value(wait_until(control.name, "(" + control.expression + ")?.textContent.trim()"));
}

Journey::Reach Journey::reach(const Control& control, bool scroll) {
    const json::value result = read("const e = (" + control.expression + ");\nconst scroll = " +
                                    (scroll ? "true" : "false") + R"js(;
if (!e) return { ok: false, detail: "it is not there" };
if (scroll) e.scrollIntoView({ block: "nearest", inline: "nearest" });
const r = e.getBoundingClientRect();
if (r.width === 0 || r.height === 0) return { ok: false, detail: "it has no size" };
const x = Math.round(r.left + r.width / 2), y = Math.round(r.top + r.height / 2);
if (x < 0 || y < 0 || x >= innerWidth || y >= innerHeight) {
  return { ok: false, detail: `its centre (${x}, ${y}) lies outside the window (${innerWidth} x ${innerHeight})` };
}
const hit = document.elementFromPoint(x, y);
if (hit !== e && !e.contains(hit)) return { ok: false, detail: `at its centre (${x}, ${y}) lies ${describe(hit)}` };
return { ok: true, detail: "", x, y };)js");
    const auto& object = result.as_object();
    Reach reach{object.at("ok").as_bool(), text_of_value(object.at("detail"))};
    if (reach.ok) {
        reach.x = static_cast<int>(object.at("x").to_number<double>());
        reach.y = static_cast<int>(object.at("y").to_number<double>());
    }
    return reach;
}

std::string Journey::element_id(const Control& control) {
    const json::value value = read("return (" + control.expression + ");");
    if (!value.is_object() || !value.as_object().contains(element_key)) fail(control.name + " is not there");
    return std::string(value.as_object().at(element_key).as_string());
}

void Journey::press(const Control& control) { press_at(control, true); }

void Journey::press_where_shown(const Control& control) { press_at(control, false); }

void Journey::press_at(const Control& control, bool scroll) {
    wait_until(control.name + " to be there, enabled and still",
               "(() => { const e = (" + control.expression + "); return !!e && !e.disabled && still(); })()");
    const Reach where = reach(control, scroll);
    if (!where.ok) fail("a press on " + control.name + " would not reach it: " + where.detail);
    perform(json::object{
                {"type", "pointer"},
                {"id", "mouse"},
                {"parameters", json::object{{"pointerType", "mouse"}}},
                {"actions", json::array{json::object{{"type", "pointerMove"}, {"duration", 0}, {"origin", "viewport"},
                                                     {"x", where.x}, {"y", where.y}},
                                        json::object{{"type", "pointerDown"}, {"button", 0}},
                                        json::object{{"type", "pointerUp"}, {"button", 0}}}},
            },
            "the press on " + control.name);
}

void Journey::wheel(const Control& over, int delta_y) {
    const Reach where = reach(over, false);
    if (!where.ok) fail("the wheel over " + over.name + " would not reach it: " + where.detail);
    perform(json::object{
                {"type", "wheel"},
                {"id", "wheel"},
                {"actions", json::array{json::object{{"type", "scroll"}, {"duration", 0}, {"origin", "viewport"},
                                                     {"x", where.x}, {"y", where.y}, {"deltaX", 0},
                                                     {"deltaY", delta_y}}}},
            },
            "the wheel over " + over.name);
}

void Journey::perform(const json::object& input, const std::string& what) {
    const json::value done = command("POST", "/actions", json::object{{"actions", json::array{input}}});
    if (is_error(done)) fail(what + " failed: " + json::serialize(done));
    command("DELETE", "/actions");
}

void Journey::click(const Control& control) {
    wait_until(control.name + " to be there, enabled and still",
               "(() => { const e = (" + control.expression + "); return !!e && !e.disabled && still(); })()");
    const Reach where = reach(control);
    if (!where.ok) fail("a click on " + control.name + " would not reach it: " + where.detail);
    const json::value done = command("POST", "/element/" + element_id(control) + "/click", json::object{});
    if (is_error(done)) fail("the click on " + control.name + " failed: " + json::serialize(done));
}

void Journey::key(const char* key) {
    perform(json::object{
                {"type", "key"},
                {"id", "keyboard"},
                {"actions", json::array{json::object{{"type", "keyDown"}, {"value", key}},
                                        json::object{{"type", "keyUp"}, {"value", key}}}},
            },
            "the key press");
}

void Journey::type(const Control& field, const std::string& text, bool replace) {
    wait_until(field.name + " to be there and enabled",
               "(() => { const e = (" + field.expression + "); return !!e && !e.disabled; })()");
    if (replace) {
        const json::value cleared = command("POST", "/element/" + element_id(field) + "/clear", json::object{});
        if (is_error(cleared)) fail("clearing " + field.name + " failed: " + json::serialize(cleared));
    }
    const json::value done =
        command("POST", "/element/" + element_id(field) + "/value", json::object{{"text", text}});
    if (is_error(done)) fail("typing into " + field.name + " failed: " + json::serialize(done));
}

std::pair<int, int> Journey::resize(int width, int height) {
    const json::value rect = command("POST", "/window/rect", json::object{{"width", width}, {"height", height}});
    if (is_error(rect)) fail("the window could not be resized: " + json::serialize(rect));
    // The page lays out at its new size within a few frames.
    wait_until("the page to take the window's size",
               "(() => { const s = `${innerWidth}x${innerHeight}`; const same = window.__size === s; "
               "window.__size = s; return same && still(); })()");
    return {static_cast<int>(rect.at("width").to_number<double>()), static_cast<int>(rect.at("height").to_number<double>())};
}

void Journey::save_screenshot(const std::string& label, bool check) {
    const json::value shot = command("GET", "/screenshot");
    if (!shot.is_string()) {
        if (check) fail("no screenshot: " + json::serialize(shot));
        return;
    }
    const std::string png = decode_base64(shot.as_string());
    std::ostringstream name;
    name << std::setw(2) << std::setfill('0') << ++shots_ << " " << label << ".png";
    std::string file = name.str();
    for (char& c : file) {
        if (c == '/' || c == '"') c = '_';
    }
    std::ofstream(shots_dir_ / file, std::ios::binary) << png;
    if (check) {
        if (const std::string reason = blank_png_reason(png); !reason.empty()) fail(reason + " (" + file + ")");
    }
}

void Journey::screenshot(const Control& key) {
    wait_until("the window to be still", "still()");
    run_async("requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
    const Reach where = reach(key);
    if (!where.ok) fail("the step's key element, " + key.name + ", is not visible: " + where.detail);
    save_screenshot(step_, true);
}

void Journey::record_rows() {
    read(R"js(
if (!window.__rows) {
  window.__rows = {};
  const snap = () => {
    for (const r of document.querySelectorAll("article.product-row")) {
      const name = r.querySelector(".product-title").textContent;
      const line = r.querySelector(".row-progress");
      const s = {
        t: Math.round(performance.now()),
        label: r.querySelector(".product-state strong").textContent,
        status: r.querySelector(".product-state span").textContent,
        action: r.querySelector(".row-action").textContent,
        progress: line ? line.style.transform : "",
      };
      const list = (window.__rows[name] ??= []);
      const last = list[list.length - 1];
      if (!last || ["label", "status", "action", "progress"].some((k) => last[k] !== s[k])) list.push(s);
    }
    const toast = document.querySelector(".dock-toast");
    if (toast) {
      const shown = `${toast.className}|${toast.querySelector("span").textContent}`;
      if (window.__toasts.at(-1) !== shown) window.__toasts.push(shown);
    }
  };
  window.__toasts = [];
  new MutationObserver(snap).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  snap();
  // The events as the core sent them, beside what the rows rendered.
  window.__events = [];
  window.__webframe.listen("dock-operation", (e) => window.__events.push(e.payload));
}
return true;)js");
}

std::vector<std::string> Journey::phases_sent(std::string_view product) {
    std::vector<std::string> out;
    const json::value events = read("return (window.__events ?? []).filter((e) => e.productId === " +
                                    js_string("zelvo." + lower(product)) + ").map((e) => e.phase);");
    for (const json::value& phase : events.as_array()) {
        if (out.empty() || out.back() != phase.as_string()) out.emplace_back(phase.as_string());
    }
    return out;
}

json::array Journey::recorded(std::string_view product) {
    const json::value value = read("return window.__rows?.[" + js_string(product) + "] ?? [];");
    return value.is_array() ? value.as_array() : json::array{};
}

}  // namespace journeys
