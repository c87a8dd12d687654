#pragma once
// The framework's inner parts shared by the portable code and the backend.
// Not for programs: they use framework.hpp only.

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <utility>
#include <vector>

#include "framework/framework.hpp"
#include "framework/permissions.hpp"

namespace framework::detail {

// One window as the backend keeps it. Everything but `label` is used on the
// main thread only.
struct WindowHost {
    explicit WindowHost(std::string window_label) : label(std::move(window_label)) {}
    virtual ~WindowHost() = default;
    WindowHost(const WindowHost&) = delete;
    WindowHost& operator=(const WindowHost&) = delete;

    const std::string label;
    std::thread::id main_thread;

    // The page's event listeners: event name -> listener ids. Cleared when a
    // new document is committed.
    std::map<std::string, std::set<std::int64_t>, std::less<>> listeners;

    virtual bool alive() const = 0;
    virtual bool unminimize() = 0;
    virtual bool show() = 0;
    virtual bool set_focus() = 0;
    virtual base::Status start_dragging() = 0;
    virtual std::string title() const = 0;

    bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }
};

// What the backend's event loop offers to the portable code.
class Loop {
public:
    virtual ~Loop() = default;
    // Queues `fn` for the main thread; callable from any thread, first in
    // first out whatever the calling thread.
    virtual void post(std::function<void()> fn) = 0;
    // Main thread only from here on.
    virtual void quit(int code) = 0;
    virtual void deliver_event(const std::string& event, const std::string& payload) = 0;
    virtual std::shared_ptr<WindowHost> find_window(std::string_view label) = 0;
};

class DeepLinkFacility;

// Everything a running application shares; AppHandles keep it alive.
struct AppCore {
    Context context;
    PermissionGrant grant;
    std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states;
    std::vector<std::unique_ptr<Plugin>> plugins;
    DeepLinkFacility* deep_link = nullptr;  // one of `plugins`, when registered
    std::unique_ptr<base::Runtime> runtime;
    std::thread::id main_thread;

    // Queues `fn` on the loop; false when no loop runs (fn is dropped).
    bool post(std::function<void()> fn);
    void attach(Loop* loop);
    void detach();
    // The running loop; main thread only.
    Loop* loop() const { return loop_; }

private:
    std::mutex loop_mutex_;
    Loop* loop_ = nullptr;
};

// What the backend needs to run an application.
struct RunSettings {
    bool automation = false;
    SetupHook setup;
    InvokeHandler invoke_handler;
};

// Implemented by the backend: initialises the toolkit, creates the windows,
// calls the setup hook and runs the loop until it ends. Shuts the runtime
// down before it returns. The exit code, or the framework's error text.
base::Result<int> run_event_loop(const std::shared_ptr<AppCore>& core, RunSettings settings);

// Whether an event name may be sent and listened to: letters, digits and
// "-/:_", not empty.
bool is_valid_event_name(std::string_view name);

// Carries out a framework operation (a name beginning "plugin:") that the
// grant allows, for the given window: the JSON reply or an error text.
base::Result<std::string> run_framework_operation(AppCore& core, WindowHost& window, std::string_view operation,
                                                   std::string_view args_json);

}  // namespace framework::detail
