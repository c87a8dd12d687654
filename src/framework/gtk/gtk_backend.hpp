#pragma once
// The GTK3 + WebKitGTK backend's own types. Everything here runs on the main
// thread unless it says otherwise.

// GTK's and GLib's cast macros are C casts; they are the toolkit's idiom.
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wcast-align"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/core.hpp"

namespace framework::gtk {

class GtkLoop;

// The last pointer press seen on a web view, from which a drag starts.
struct Press {
    guint button = 0;
    double root_x = 0, root_y = 0;
    guint32 time = 0;
    bool seen = false;
};

class GtkWindowHost final : public detail::WindowHost {
public:
    GtkWindowHost(std::string label, GtkLoop& loop);
    ~GtkWindowHost() override;

    // Builds the window and its web view; fails with the framework's text.
    base::Status create(const WindowConfig& config, WebKitWebContext* web_context, bool automation);
    void destroy();

    bool alive() const override { return window_ != nullptr; }
    bool unminimize() override;
    bool show() override;
    bool set_focus() override;
    base::Status start_dragging() override;
    std::string title() const override;

    void dispatch_event(const std::string& event, const std::string& payload);
    WebKitWebView* view() const { return view_; }

private:
    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                      gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
    static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer self);
    static gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static void on_view_close(WebKitWebView*, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    static gboolean on_map(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);

    void handle_message(const std::string& text, WebKitScriptMessageReply* reply, JSCContext* js_context);

    GtkLoop& loop_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    WebKitUserContentManager* content_manager_ = nullptr;
    Press last_press_;
    bool zoom_keys_ = false;
    // Asked to take the focus and not yet given it.
    bool focus_wanted_ = false;
};

class GtkLoop final : public detail::Loop {
public:
    GtkLoop(std::shared_ptr<detail::AppCore> core, InvokeHandler handler);
    ~GtkLoop() override;

    void post(std::function<void()> fn) override;  // any thread
    void quit(int code) override;
    void deliver_event(const std::string& event, const std::string& payload) override;
    std::shared_ptr<detail::WindowHost> find_window(std::string_view label) override;

    int run();
    // Drops what is still queued; called after the core no longer posts here.
    void discard_pending();
    void window_closed(GtkWindowHost& host);

    std::vector<std::shared_ptr<GtkWindowHost>>& windows() { return windows_; }
    const std::shared_ptr<detail::AppCore>& core() const { return core_; }
    const InvokeHandler& invoke_handler() const { return handler_; }

private:
    static gboolean drain(gpointer self);

    std::shared_ptr<detail::AppCore> core_;
    InvokeHandler handler_;
    std::vector<std::shared_ptr<GtkWindowHost>> windows_;

    std::mutex queue_mutex_;
    std::deque<std::function<void()>> queue_;
    guint drain_source_ = 0;

    bool running_ = false;
    bool quitting_ = false;
    int exit_code_ = 0;
};

// The custom scheme that serves the embedded files of the own origin.
void register_own_scheme(WebKitWebContext* web_context, detail::AppCore& core);

}  // namespace framework::gtk
