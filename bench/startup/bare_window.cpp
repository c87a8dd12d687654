// The baseline of the start-up benchmark: the least a WebKitGTK window needs
// to show the program's embedded page. It serves the same compressed table
// on the same origin (with the framework's pure serving function, no policy)
// and answers the page's calls at start as the program does with fresh
// folders and the service out of reach: the default settings, and the
// product list made from the built-in catalogue, so both windows paint the
// same thing.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <string>

#include "api/api_client.hpp"
#include "app/context.hpp"
#include "base/async.hpp"
#include "base/json.hpp"
#include "catalog/product_views.hpp"
#include "framework/serving.hpp"
#include "installer/product_list.hpp"
#include "storage/settings.hpp"

namespace {

namespace dock = zelvo_dock_lib;

constexpr char page_api_stub[] = R"js(
window.__webframe = {
  invoke: (name) => window.webkit.messageHandlers.bench.postMessage(name).then((text) => JSON.parse(text)),
  listen: () => Promise.resolve(() => {}),
  startDragging: () => Promise.resolve(),
};)js";

// Made on a thread of its own while the window starts, as the program makes
// it on its runtime: a client that reaches nothing, so the built-in copy.
std::string product_list() {
    base::Runtime runtime(1, 1);
    auto views = boost::asio::co_spawn(runtime.executor(), dock::installer::get_products(dock::api::ApiClient{}),
                                       boost::asio::use_future)
                     .get();
    return views ? dock::catalog::serialize_product_views(*views) : "[]";
}

struct Answers {
    std::shared_future<std::string> products;
    std::string settings;
};

gboolean on_call(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* answers = static_cast<Answers*>(data);
    gchar* name = jsc_value_to_string(value);
    const std::string command = name;
    g_free(name);
    std::string text = "null";
    if (command == "get_products") text = answers->products.get();
    if (command == "get_settings") text = answers->settings;
    JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), text.c_str());
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    return TRUE;
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
    const auto* table = static_cast<const zelvo_dock_lib::app::EmbeddedFrontend*>(data);
    framework::ServedFile file = framework::serve_request(table->assets, {}, webkit_uri_scheme_request_get_path(request));
    if (file.status != 200) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const gsize size = file.body.size();
    GInputStream* stream = g_memory_input_stream_new_from_data(g_memdup2(file.body.data(), size), size, g_free);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), file.media_type.c_str());
    g_object_unref(stream);
}

}  // namespace

int main(int argc, char** argv) {
    static Answers answers{std::async(std::launch::async, product_list).share(),
                           base::json::write(dock::storage::default_settings())};
    gtk_init(&argc, &argv);
    static const zelvo_dock_lib::app::EmbeddedFrontend table = zelvo_dock_lib::app::embedded_frontend();

    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, "app", serve, const_cast<zelvo_dock_lib::app::EmbeddedFrontend*>(&table),
                                           nullptr);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-with-reply-received::bench", G_CALLBACK(on_call), &answers);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "bench", nullptr);
    webkit_user_content_manager_add_script(
        content, webkit_user_script_new(page_api_stub, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    GtkWidget* view = GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Zelvo Dock");
    gtk_window_set_default_size(GTK_WINDOW(window), 1100, 780);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "app://localhost/index.html");
    gtk_main();
    return 0;
}
