#include <boost/json.hpp>

#include <cmath>

#include "framework/gtk/gtk_backend.hpp"
#include "framework/page_scripts.hpp"
#include "framework/permissions.hpp"
#include "framework/serving.hpp"
#include "framework/testing.hpp"

namespace framework::gtk {

namespace {

// The page and the relay in the isolated world talk through DOM events; only
// the relay's world can reach the message handler, and the relay exists only
// in documents of the own origin.
constexpr const char* message_handler_name = "webframe";
constexpr const char* relay_world = "webframe-relay";

// A reply to one page call, answered once on the main thread. The references
// are dropped on the main thread only: should the last owner die elsewhere
// (the loop has ended), they are left to the process's end.
class PendingReply {
public:
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* js_context, std::thread::id main_thread)
        : reply_(webkit_script_message_reply_ref(reply)),
          js_context_(JSC_CONTEXT(g_object_ref(js_context))),
          main_thread_(main_thread) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    ~PendingReply() {
        if (std::this_thread::get_id() == main_thread_) {
            webkit_script_message_reply_unref(reply_);
            g_object_unref(js_context_);
        }
    }

    // The relay reads the first character as the outcome and the rest as
    // the JSON reply or the error text.
    void send(bool ok, const std::string& body) {
        std::string text = (ok ? "1" : "0") + body;
        GBytes* bytes = g_bytes_new(text.data(), text.size());
        JSCValue* value = jsc_value_new_string_from_bytes(js_context_, bytes);
        g_bytes_unref(bytes);
        webkit_script_message_reply_return_value(reply_, value);
        g_object_unref(value);
    }

private:
    WebKitScriptMessageReply* reply_;
    JSCContext* js_context_;
    std::thread::id main_thread_;
};

Invoke::Reply reply_through_loop(const std::shared_ptr<detail::AppCore>& core, std::shared_ptr<PendingReply> pending) {
    // Answers always go through the loop's queue, even from the main thread,
    // so that they keep their order with the events sent before them.
    // The queued work becomes the reply's only owner, so that the reply is
    // let go on the main thread after it was sent.
    return [core, pending = std::move(pending)](bool ok, std::string body) mutable {
        core->post([pending = std::move(pending), ok, body = std::move(body)] { pending->send(ok, body); });
    };
}

struct CallEnvelope {
    std::string command, args, origin;
};

std::optional<CallEnvelope> parse_envelope(const std::string& text) {
    boost::system::error_code error;
    auto value = boost::json::parse(text, error);
    if (error || !value.is_object()) {
        return std::nullopt;
    }
    const auto& object = value.as_object();
    const auto* command = object.if_contains("cmd");
    const auto* args = object.if_contains("args");
    const auto* origin = object.if_contains("origin");
    if (command == nullptr || args == nullptr || origin == nullptr || !command->is_string() || !args->is_string() ||
        !origin->is_string()) {
        return std::nullopt;
    }
    return CallEnvelope{std::string(command->as_string()), std::string(args->as_string()),
                        std::string(origin->as_string())};
}

void add_script(WebKitUserContentManager* manager, std::string_view source, const char* world) {
    const std::string allow = std::string(own_origin) + "/*";
    const char* allow_list[] = {allow.c_str(), nullptr};
    const std::string text(source);
    WebKitUserScript* script =
        world == nullptr
            ? webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr)
            : webkit_user_script_new_for_world(text.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, allow_list, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
}

std::string page_url(const WindowConfig& config) {
    std::string_view page = config.url;
    while (page.starts_with('/')) {
        page.remove_prefix(1);
    }
    return std::string(own_origin) + "/" + std::string(page);
}

}  // namespace

GtkWindowHost::GtkWindowHost(std::string label, GtkLoop& loop) : WindowHost(std::move(label)), loop_(loop) {}

GtkWindowHost::~GtkWindowHost() = default;

base::Status GtkWindowHost::create(const WindowConfig& config, WebKitWebContext* web_context, bool automation) {
    content_manager_ = webkit_user_content_manager_new();
    add_script(content_manager_, page_scripts::page_bridge_js, nullptr);
    add_script(content_manager_, page_scripts::page_relay_js, relay_world);
    if (webkit_user_content_manager_register_script_message_handler_with_reply(
            content_manager_, message_handler_name, relay_world) == FALSE) {
        return base::fail("The window " + label + " could not receive messages from its page.");
    }
    g_signal_connect(content_manager_, "script-message-with-reply-received::webframe",
                     G_CALLBACK(&GtkWindowHost::on_script_message), this);

    WebKitSettings* settings = webkit_settings_new();
    if (automation) {
        webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    }
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                         content_manager_, "settings", settings, "is-controlled-by-automation",
                                         automation ? TRUE : FALSE, nullptr));
    g_object_unref(settings);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(window_);
    gtk_window_set_title(window, config.title.c_str());
    // Sizes are of the content: the default size of a window without a
    // header bar is its content area, and the minimum is asked of the view.
    gtk_window_set_default_size(window, config.width, config.height);
    gtk_widget_set_size_request(GTK_WIDGET(view_), config.min_width.value_or(-1), config.min_height.value_or(-1));
    gtk_window_set_resizable(window, config.resizable ? TRUE : FALSE);
    gtk_window_set_decorated(window, config.decorated ? TRUE : FALSE);
    if (config.center) {
        gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    }
    const Icon& icon = loop_.core()->context.icon;
    if (icon.width > 0 && icon.height > 0 &&
        icon.rgba.size() == static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4) {
        // The pixel data is static; the pixbuf only borrows it.
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                     icon.height, icon.width * 4, nullptr, nullptr);
        gtk_window_set_icon(window, pixbuf);
        g_object_unref(pixbuf);
    }
    zoom_keys_ = config.zoom_hotkeys_enabled;
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkWindowHost::on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(&GtkWindowHost::on_create), this);
    g_signal_connect(view_, "button-press-event", G_CALLBACK(&GtkWindowHost::on_button_press), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkWindowHost::on_load_changed), this);
    g_signal_connect(view_, "close", G_CALLBACK(&GtkWindowHost::on_view_close), this);
    g_signal_connect(window_, "key-press-event", G_CALLBACK(&GtkWindowHost::on_key_press), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(&GtkWindowHost::on_destroy), this);
    g_signal_connect(window_, "map-event", G_CALLBACK(&GtkWindowHost::on_map), this);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(&GtkWindowHost::on_focus_in), this);

    webkit_web_view_load_uri(view_, page_url(config).c_str());
    gtk_widget_show(GTK_WIDGET(view_));
    if (config.visible) {
        gtk_widget_show(window_);
        if (config.focus) {
            gtk_window_present(window);
        }
    }
    return base::ok();
}

void GtkWindowHost::destroy() {
    if (window_ != nullptr) {
        gtk_widget_destroy(window_);
    }
}

void GtkWindowHost::on_destroy(GtkWidget*, gpointer self) {
    auto& host = *static_cast<GtkWindowHost*>(self);
    // No handler may run on this host once its widgets are gone.
    g_signal_handlers_disconnect_by_data(host.content_manager_, &host);
    g_signal_handlers_disconnect_by_data(host.view_, &host);
    g_object_unref(host.content_manager_);
    host.content_manager_ = nullptr;
    host.view_ = nullptr;
    host.window_ = nullptr;
    host.listeners.clear();
    host.loop_.window_closed(host);
}

void GtkWindowHost::on_view_close(WebKitWebView*, gpointer self) { static_cast<GtkWindowHost*>(self)->destroy(); }

bool GtkWindowHost::unminimize() {
    gtk_window_deiconify(GTK_WINDOW(window_));
    return true;
}

bool GtkWindowHost::show() {
    gtk_widget_show(window_);
    return true;
}

bool GtkWindowHost::set_focus() {
    // The display refuses the focus to a window that is not mapped yet; one
    // shown again just now may be mapped only later, and then asks again.
    focus_wanted_ = true;
    gtk_window_present(GTK_WINDOW(window_));
    return true;
}

gboolean GtkWindowHost::on_map(GtkWidget* window, GdkEvent*, gpointer self) {
    if (static_cast<GtkWindowHost*>(self)->focus_wanted_) gtk_window_present(GTK_WINDOW(window));
    return FALSE;
}

gboolean GtkWindowHost::on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<GtkWindowHost*>(self)->focus_wanted_ = false;
    return FALSE;
}

std::string GtkWindowHost::title() const {
    const char* title = window_ != nullptr ? gtk_window_get_title(GTK_WINDOW(window_)) : nullptr;
    return title != nullptr ? title : "";
}

base::Status GtkWindowHost::start_dragging() {
    Press press = last_press_;
    if (!press.seen) {
        // No press reached the view itself (synthetic input): start from the
        // pointer where it is now.
        GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
        GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
        if (pointer == nullptr) {
            return base::fail("The window cannot be dragged without a pointer.");
        }
        gint x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        press = Press{.button = 1, .root_x = static_cast<double>(x), .root_y = static_cast<double>(y), .time = GDK_CURRENT_TIME, .seen = true};
    }
    const auto x = static_cast<int>(std::lround(press.root_x));
    const auto y = static_cast<int>(std::lround(press.root_y));
    if (auto observer = testing::move_drag_observer()) {
        observer(label, static_cast<int>(press.button), x, y);
        return base::ok();
    }
    gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<gint>(press.button), x, y, press.time);
    return base::ok();
}

gboolean GtkWindowHost::on_button_press(GtkWidget*, GdkEventButton* event, gpointer self) {
    if (event->type == GDK_BUTTON_PRESS) {
        static_cast<GtkWindowHost*>(self)->last_press_ =
            Press{.button = event->button, .root_x = event->x_root, .root_y = event->y_root, .time = event->time, .seen = true};
    }
    return FALSE;  // the page still gets the press
}

gboolean GtkWindowHost::on_key_press(GtkWidget*, GdkEventKey* event, gpointer self) {
    auto& host = *static_cast<GtkWindowHost*>(self);
    if (!host.zoom_keys_ || (event->state & GDK_CONTROL_MASK) == 0) {
        return FALSE;
    }
    double zoom = webkit_web_view_get_zoom_level(host.view_);
    switch (event->keyval) {
        case GDK_KEY_plus:
        case GDK_KEY_equal:
        case GDK_KEY_KP_Add:
            zoom *= 1.1;
            break;
        case GDK_KEY_minus:
        case GDK_KEY_KP_Subtract:
            zoom /= 1.1;
            break;
        case GDK_KEY_0:
        case GDK_KEY_KP_0:
            zoom = 1.0;
            break;
        default:
            return FALSE;
    }
    webkit_web_view_set_zoom_level(host.view_, zoom);
    return TRUE;
}

void GtkWindowHost::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    if (event == WEBKIT_LOAD_COMMITTED) {
        // A new document has its own listeners.
        static_cast<GtkWindowHost*>(self)->listeners.clear();
    }
}

gboolean GtkWindowHost::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                         gpointer) {
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            // The page stays on the own origin: links, location changes and
            // frames elsewhere go nowhere.
            auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
            WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            if (uri != nullptr && is_own_origin_url(uri)) {
                webkit_policy_decision_use(decision);
            } else {
                webkit_policy_decision_ignore(decision);
            }
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            webkit_policy_decision_ignore(decision);
            return TRUE;
        default:
            return FALSE;
    }
}

GtkWidget* GtkWindowHost::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean GtkWindowHost::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                          gpointer self) {
    std::string text;
    if (jsc_value_is_string(value)) {
        gchar* chars = jsc_value_to_string(value);
        text = chars;
        g_free(chars);
    }
    static_cast<GtkWindowHost*>(self)->handle_message(text, reply, jsc_value_get_context(value));
    return TRUE;
}

void GtkWindowHost::handle_message(const std::string& text, WebKitScriptMessageReply* reply, JSCContext* js_context) {
    const auto& core = loop_.core();
    // Exactly one answer: either here, or through the program's Invoke.
    auto answer = reply_through_loop(core, std::make_shared<PendingReply>(reply, js_context, core->main_thread));

    auto envelope = parse_envelope(text);
    if (!envelope) {
        answer(false, "The call from the page is malformed.");
        return;
    }
    // The relay reports the document's own origin, which a sandboxed frame
    // of the own address does not share.
    const bool own = envelope->origin == own_origin;
    const std::string& name = envelope->command;
    if (is_framework_operation_name(name)) {
        if (!core->grant.allows(label, own, name)) {
            answer(false, operation_refused_text(name));
            return;
        }
        auto result = detail::run_framework_operation(*core, *this, name, envelope->args);
        result ? answer(true, std::move(*result)) : answer(false, std::move(result.error()));
        return;
    }
    if (!core->grant.reaches(label, own)) {
        answer(false, caller_refused_text(name));
        return;
    }

    Invoke invoke(name, label, std::move(envelope->args), std::move(answer));
    const auto& handler = loop_.invoke_handler();
    bool taken = false;
    try {
        taken = handler && handler(AppHandle(core), invoke);
    } catch (const std::exception& error) {
        invoke.reject(std::string("The command ") + name + " failed: " + error.what());
        return;
    }
    if (!taken) {
        invoke.reject(command_not_found_text(name));
    }
}

void GtkWindowHost::dispatch_event(const std::string& event, const std::string& payload) {
    // The event and its payload travel as arguments, never as script text.
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&arguments, "{sv}", "event", g_variant_new_string(event.c_str()));
    g_variant_builder_add(&arguments, "{sv}", "payload", g_variant_new_string(payload.c_str()));
    webkit_web_view_call_async_javascript_function(
        view_, "const frame = window.__webframe; if (frame) frame.dispatch(event, payload);", -1,
        g_variant_builder_end(&arguments), nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace framework::gtk
