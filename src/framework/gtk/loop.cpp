#include <algorithm>
#include <charconv>

#include "framework/gtk/gtk_backend.hpp"

namespace framework::gtk {

// ---------------------------------------------------------------- GtkLoop

GtkLoop::GtkLoop(std::shared_ptr<detail::AppCore> core, InvokeHandler handler)
    : core_(std::move(core)), handler_(std::move(handler)) {}

GtkLoop::~GtkLoop() { discard_pending(); }

void GtkLoop::post(std::function<void()> fn) {
    std::lock_guard lock(queue_mutex_);
    queue_.push_back(std::move(fn));
    if (drain_source_ == 0) {
        // One idle source drains everything queued so far, in order; a post
        // while it runs schedules the next one behind it.
        drain_source_ = g_idle_add_full(G_PRIORITY_DEFAULT, &GtkLoop::drain, this, nullptr);
    }
}

gboolean GtkLoop::drain(gpointer self) {
    auto& loop = *static_cast<GtkLoop*>(self);
    std::deque<std::function<void()>> work;
    {
        std::lock_guard lock(loop.queue_mutex_);
        work.swap(loop.queue_);
        loop.drain_source_ = 0;
    }
    for (auto& fn : work) {
        fn();
    }
    return G_SOURCE_REMOVE;
}

void GtkLoop::discard_pending() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(queue_mutex_);
        dropped.swap(queue_);
        if (drain_source_ != 0) {
            g_source_remove(drain_source_);
            drain_source_ = 0;
        }
    }
    // `dropped` is destroyed here, on the main thread, outside the lock.
}

void GtkLoop::quit(int code) {
    if (quitting_) {
        return;
    }
    quitting_ = true;
    exit_code_ = code;
    if (running_) {
        gtk_main_quit();
    }
}

int GtkLoop::run() {
    if (!quitting_) {
        running_ = true;
        gtk_main();
        running_ = false;
    }
    return exit_code_;
}

void GtkLoop::deliver_event(const std::string& event, const std::string& payload) {
    for (const auto& window : windows_) {
        auto found = window->listeners.find(event);
        if (window->alive() && found != window->listeners.end() && !found->second.empty()) {
            window->dispatch_event(event, payload);
        }
    }
}

std::shared_ptr<detail::WindowHost> GtkLoop::find_window(std::string_view label) {
    for (const auto& window : windows_) {
        if (window->label == label && window->alive()) {
            return window;
        }
    }
    return nullptr;
}

void GtkLoop::window_closed(GtkWindowHost& host) {
    std::erase_if(windows_, [&](const auto& window) { return window.get() == &host; });
    if (windows_.empty()) {
        // Closing the last window ends the program normally.
        quit(0);
    }
}

// ---------------------------------------------------------------- start-up

namespace {

std::string data_folder(const Context& context) {
    if (!context.data_directory.empty()) {
        return context.data_directory;
    }
    const std::string name = context.identifier.empty() ? "webframe" : context.identifier;
    gchar* folder = g_build_filename(g_get_user_data_dir(), name.c_str(), nullptr);
    std::string result(folder);
    g_free(folder);
    return result;
}

// "1.6.5" -> 1, 6, 5; missing or unreadable parts count as 0.
std::array<guint64, 3> version_parts(std::string_view version) {
    std::array<guint64, 3> parts{};
    for (auto& part : parts) {
        auto [end, error] = std::from_chars(version.data(), version.data() + version.size(), part);
        if (error != std::errc{}) {
            part = 0;
        }
        auto dot = version.find('.');
        version = dot == std::string_view::npos ? std::string_view{} : version.substr(dot + 1);
    }
    return parts;
}

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
    auto& loop = *static_cast<GtkLoop*>(data);
    for (const auto& window : loop.windows()) {
        if (window->alive()) {
            window->show();
            return window->view();
        }
    }
    return nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto& loop = *static_cast<GtkLoop*>(data);
    const Context& context = loop.core()->context;
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, context.product_name.c_str());
    auto [major, minor, micro] = version_parts(context.version);
    webkit_application_info_set_version(info, major, minor, micro);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), data);
}

WebKitWebContext* create_web_context(GtkLoop& loop, bool automation) {
    const Context& context = loop.core()->context;
    // A persistent profile: the page's storage survives between runs.
    const std::string folder = data_folder(context);
    gchar* cache = g_build_filename(folder.c_str(), "cache", nullptr);
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", folder.c_str(),
                                                                     "base-cache-directory", cache, nullptr);
    g_free(cache);
    WebKitWebContext* web_context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);

    register_own_scheme(web_context, *loop.core());
    if (automation) {
        webkit_web_context_set_automation_allowed(web_context, TRUE);
        g_signal_connect(web_context, "automation-started", G_CALLBACK(on_automation_started), &loop);
    }
    return web_context;
}

}  // namespace

}  // namespace framework::gtk

namespace framework::detail {

base::Result<int> run_event_loop(const std::shared_ptr<AppCore>& core, RunSettings settings) {
    const Context& context = core->context;
    // The program name must be set before GTK starts for a proper WM_CLASS.
    g_set_prgname(context.identifier.empty() ? "webframe" : context.identifier.c_str());
    if (!context.product_name.empty()) {
        g_set_application_name(context.product_name.c_str());
    }
    if (gtk_init_check(nullptr, nullptr) == FALSE) {
        core->runtime->shutdown();
        return base::fail("The windowing system could not be initialised: no display is available.");
    }

    auto loop = std::make_unique<gtk::GtkLoop>(core, std::move(settings.invoke_handler));
    core->attach(loop.get());
    WebKitWebContext* web_context = gtk::create_web_context(*loop, settings.automation);

    auto finish = [&] {
        // Tasks still running may post replies and events; they land in the
        // queue, which is dropped on this thread once the runtime is down.
        core->runtime->shutdown();
        core->detach();
        loop->discard_pending();
        auto windows = loop->windows();
        for (const auto& window : windows) {
            window->destroy();
        }
        g_signal_handlers_disconnect_by_data(web_context, loop.get());
        g_object_unref(web_context);
    };

    base::Status created;
    for (const auto& config : context.windows) {
        auto window = std::make_shared<gtk::GtkWindowHost>(config.label, *loop);
        window->main_thread = core->main_thread;
        loop->windows().push_back(window);
        created = window->create(config, web_context, settings.automation);
        if (!created) {
            break;
        }
    }
    if (!created) {
        finish();
        return base::fail(created.error());
    }

    if (settings.setup) {
        settings.setup(AppHandle(core));
    }
    for (const auto& plugin : core->plugins) {
        plugin->loop_starting(AppHandle(core));
    }
    int code = loop->run();
    finish();
    return code;
}

}  // namespace framework::detail

// Leak checking in sanitizer builds: the toolkit's libraries keep caches for
// the whole process (font configuration, the script engine's per-thread
// data) that they never free; only leaks through our own code should count.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n"
           "leak:libjavascriptcoregtk-4.1.so\n"
           "leak:libwebkit2gtk-4.1.so\n"
           "leak:libgtk-3.so\n"
           "leak:libgdk-3.so\n"
           // The accessibility bridge's D-Bus traffic can still hold a
           // message when the program ends.
           "leak:libdbus-1.so\n";
}
