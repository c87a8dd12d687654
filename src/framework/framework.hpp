#pragma once
// A desktop web-view application framework: one event loop, windows that show
// a web page served from files compiled into the program, named commands from
// the page with JSON arguments and replies, events to the page, a state store,
// an async runtime, a permission layer over the framework's own page-callable
// operations, and facilities (plugins) started in the order of registration.
//
// Threads: `run` is called on the thread that becomes the main (event-loop)
// thread. The setup hook, the invoke handler and every `Window` operation run
// there. `AppHandle` and `Invoke` may be used from any thread; what they send
// to a page hops to the main thread and reaches the page in the order sent.
//
// The page side: the framework injects a script into every page of its own
// origin before the page's own scripts. It defines `window.__webframe`:
//   invoke(name, args) -> Promise   resolves with the parsed JSON reply, or
//                                   rejects with the error text itself (a string)
//   listen(event, handler) -> Promise<unlisten>
//                                   handler receives { event, id, payload },
//                                   payload being the parsed JSON of the event
//   startDragging() -> Promise      moves the window with the pointer
// A primary-button press directly on an element carrying the attribute
// `data-drag-region` (not on a control inside it) moves the window as well.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

#include "base/async.hpp"
#include "base/result.hpp"

namespace framework {

// ---------------------------------------------------------------- origins

// The framework serves the program's own files under this origin. A content
// security policy names it wherever the page must reach the framework.
inline constexpr std::string_view own_scheme = "app";
inline constexpr std::string_view own_host = "localhost";
inline constexpr std::string_view own_origin = "app://localhost";

// Command-line flag that lets a WebDriver session drive the program's window.
// Without it automation is off. `run` consumes it: plugins never see it.
inline constexpr std::string_view automation_flag = "--automation";

// ---------------------------------------------------------------- configuration

struct Icon {
    int width = 32, height = 32;
    std::span<const std::uint8_t> rgba;  // width * height * 4 bytes, rows top to bottom
};

struct WindowConfig {
    std::string label = "main";
    std::string url = "index.html";  // relative to the own origin
    std::string title;
    int width = 800, height = 600;  // content area, logical pixels
    std::optional<int> min_width, min_height;
    bool center = false, resizable = true, decorated = true, visible = true, focus = true;
    bool zoom_hotkeys_enabled = false;
    bool drag_drop_enabled = true;
};

// One embedded file: `key` is the path as the page requests it ("/index.html"),
// `brotli` one complete Brotli stream of the file's bytes.
struct EmbeddedAsset {
    std::string_view key;
    std::span<const std::uint8_t> brotli;
};

// The table of embedded files. Lookup is by exact key; the order carries no
// meaning.
struct EmbeddedAssets {
    std::span<const EmbeddedAsset> files;
};

// Script hashes that apply to one page only, beside those for every page.
struct PageScriptHashes {
    std::string key;                  // e.g. "/index.html"
    std::vector<std::string> hashes;  // "'sha256-…'"
};

struct SecurityPolicy {
    // The configured policy, directives separated by "; ". The framework adds
    // a "script-src" of 'self' and the hashes when it serves an .html file.
    std::string content_security_policy;
    std::vector<std::string> script_hashes;          // "'sha256-…'" for every page
    std::vector<PageScriptHashes> page_script_hashes;  // extra hashes per page
};

// One grant of framework operations. `windows` holds glob patterns ("main",
// "*") of window labels; `local` grants to pages of the own origin (the only
// pages a grant can reach). `permissions` holds permission identifiers:
//   a set  "core:<module>:default"  for the modules app, event, window,
//          webview, path, image, resources, menu, tray; "deep-link:default";
//   or one "core:<module>:allow-<operation>" / "deep-link:allow-<operation>".
// An identifier the framework does not know makes `run` fail. The deep-link
// facility's operations are never granted, whatever a capability lists.
// The program's own commands lie outside every grant: a page that some
// capability reaches may invoke them and they go to the invoke handler.
struct Capability {
    std::string identifier;
    std::vector<std::string> windows;
    std::vector<std::string> permissions;
    bool local = true;
};

struct Context {
    std::string product_name, version, identifier;  // identity
    std::vector<WindowConfig> windows;
    SecurityPolicy security;
    std::vector<Capability> capabilities;
    std::vector<std::string> deep_link_schemes;  // lower case, e.g. "myapp"
    Icon icon;
    EmbeddedAssets assets;
    // Folder for the web view's profile (kept between runs). Empty: a folder
    // named after `identifier` under the user's data folder.
    std::string data_directory;
};

// ---------------------------------------------------------------- the running application

namespace detail {
struct AppCore;
struct WindowHost;
class DeepLinkFacility;
}  // namespace detail

// A window of the application. Operations are for the main thread; each
// answers false when it cannot be done (the window is gone, or the call came
// from another thread).
class Window {
public:
    explicit Window(std::shared_ptr<detail::WindowHost> host);
    const std::string& label() const;
    bool unminimize();
    bool show();
    bool set_focus();

private:
    std::shared_ptr<detail::WindowHost> host_;
};

class AppHandle;

// The deep-link facility as the program sees it (registered with
// `Builder::plugin(DeepLinkPlugin{})`).
class DeepLinks {
public:
    explicit DeepLinks(std::shared_ptr<detail::AppCore> core);

    // The links the facility currently holds (none: empty). Fails when the
    // facility is not registered.
    base::Result<std::vector<std::string>> current() const;

    // Subscribes to the notice "deep-link://new-url": `listener` receives the
    // URLs of each notice raised after subscribing, on the thread raising it.
    void on_open_url(std::function<void(std::vector<std::string> urls)> listener) const;

    // Hands an argument list (the executable path first) to the facility:
    // when exactly one argument follows the path and it is a URL of a
    // configured scheme, it becomes the current link and a notice is raised.
    void handle_cli_arguments(const std::vector<std::string>& args) const;

private:
    std::shared_ptr<detail::AppCore> core_;
};

// Cheap, copyable, usable from any thread. A default-constructed handle, or
// one outliving the event loop, sends nothing.
class AppHandle {
public:
    AppHandle() = default;
    explicit AppHandle(std::shared_ptr<detail::AppCore> core);

    // Sends an event with a JSON payload to every listener on the pages, in
    // the order of the calls. False when the payload is not JSON, the event
    // name is not a word of letters, digits and "-/:_", or the loop has ended.
    bool emit(std::string_view event, std::string json_payload) const;

    // Leaves the event loop; `run` then returns `code`.
    void exit(int code) const;

    // Runs `fn` on the main thread, after what was sent before it. False when
    // the loop has ended (fn is then dropped).
    bool run_on_main_thread(std::function<void()> fn) const;
    bool on_main_thread() const;

    // The window with this label, if it exists (main thread).
    std::optional<Window> get_window(std::string_view label) const;

    // A value handed to `Builder::manage`. Asking for a type that was never
    // managed is a programming error and ends the process.
    template <class T>
    T& state() const {
        return *static_cast<T*>(require_state(typeid(T)));
    }
    template <class T>
    T* try_state() const {
        return static_cast<T*>(find_state(typeid(T)));
    }

    base::Runtime& runtime() const;
    DeepLinks deep_link() const;
    const Context& context() const;

private:
    void* find_state(std::type_index type) const;
    void* require_state(const std::type_info& type) const;
    std::shared_ptr<detail::AppCore> core_;
};

// One call from the page, answered exactly once: the first of resolve/reject
// counts, later ones are ignored, and destroying an unanswered Invoke
// rejects it. Move-only; resolve/reject may be called from any thread.
class Invoke {
public:
    // Receives the one answer: ok with JSON text, or not ok with error text.
    using Reply = std::function<void(bool ok, std::string body)>;

    Invoke() = default;
    Invoke(std::string command, std::string window_label, std::string args_json, Reply reply);
    Invoke(Invoke&& other) noexcept;
    Invoke& operator=(Invoke&& other) noexcept;
    Invoke(const Invoke&) = delete;
    Invoke& operator=(const Invoke&) = delete;
    ~Invoke();

    std::string_view command() const { return command_; }
    std::string_view window_label() const { return window_label_; }
    const std::string& args_json() const { return args_json_; }  // the argument object as JSON text

    void resolve(std::string json_reply);
    void reject(std::string error_text);
    bool answered() const { return !reply_; }

private:
    void answer(bool ok, std::string body);
    std::string command_, window_label_, args_json_;
    Reply reply_;
};

// The text with which the framework rejects a command the handler declined.
std::string command_not_found_text(std::string_view command);

// Called on the main thread for every program command from a page the grant
// reaches. Answers whether it took the call: false makes the framework reject
// it with `command_not_found_text`; true means the handler answered the
// Invoke or moved it away to answer later.
using InvokeHandler = std::function<bool(AppHandle, Invoke&)>;
using SetupHook = std::function<void(AppHandle)>;

// ---------------------------------------------------------------- facilities

// What a facility's start asks of the framework.
enum class PluginStart {
    proceed,      // go on building the application
    end_process,  // end `run` with exit code 0 before any window exists
};

// A facility of the application. Facilities are started in the order of
// registration when the application is built, before any window exists, on
// the main thread, with the process's arguments (the executable path first).
class Plugin {
public:
    virtual ~Plugin() = default;
    virtual std::string_view name() const = 0;
    virtual base::Result<PluginStart> start(AppHandle app, const std::vector<std::string>& args) = 0;
    // Called on the main thread once the windows exist and the setup hook has
    // run, right before the event loop starts.
    virtual void loop_starting(AppHandle) {}
};

// Only one instance runs per user (and per web-view profile, when the
// context names one): a later launch hands its arguments (the executable path
// first) and working directory to the running one and ends with exit code 0
// before any window exists. The running one's callback gets them on the main
// thread, never before the setup hook has run.
struct SingleInstancePlugin {
    std::function<void(AppHandle, std::vector<std::string> args, std::string cwd)> on_second_instance;
};

// Links of the configured schemes (`Context::deep_link_schemes`).
struct DeepLinkPlugin {};

// ---------------------------------------------------------------- building and running

class Builder {
public:
    Builder();
    Builder(Builder&&) noexcept;
    Builder& operator=(Builder&&) noexcept;
    ~Builder();

    Builder& plugin(SingleInstancePlugin plugin);
    Builder& plugin(DeepLinkPlugin plugin);
    Builder& plugin(std::unique_ptr<Plugin> plugin);

    // Hands a value to the state store (see `AppHandle::state<T>`). A type
    // managed twice keeps its first value. Types that cannot move are handed
    // over in a unique_ptr or shared_ptr and looked up as T.
    template <class T>
    Builder& manage(T state) {
        return manage_erased(typeid(T), std::make_shared<T>(std::move(state)));
    }
    template <class T>
    Builder& manage(std::unique_ptr<T> state) {
        return manage_erased(typeid(T), std::shared_ptr<T>(std::move(state)));
    }
    template <class T>
    Builder& manage(std::shared_ptr<T> state) {
        return manage_erased(typeid(T), std::move(state));
    }

    // Called once on the main thread after the windows of the configuration
    // exist and before any command is served.
    Builder& setup(SetupHook hook);
    Builder& invoke_handler(InvokeHandler handler);

    // Builds the application (starting the facilities in order), creates the
    // windows and runs the event loop on this thread. Answers the exit code
    // (0 when the last window closed, or the code given to `exit`), or the
    // framework's error text (no display, unknown permission, a facility that
    // failed to start, a window that could not be created).
    base::Result<int> run(Context context, int argc, char** argv);

private:
    Builder& manage_erased(std::type_index type, std::shared_ptr<void> state);
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

}  // namespace framework
