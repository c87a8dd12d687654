#include "framework/gtk/gtk_backend.hpp"
#include "framework/serving.hpp"

namespace framework::gtk {

namespace {

void respond(WebKitURISchemeRequest* request, ServedFile served) {
    // GBytes takes over the decoded bytes without copying them.
    auto* body = new std::vector<std::uint8_t>(std::move(served.body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); }, body);
    auto size = static_cast<gint64>(g_bytes_get_size(bytes));
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);

    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(served.status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, served.media_type.c_str());
    // The type goes in the headers as well: without it fetch() sees none.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", served.media_type.c_str());
    if (served.content_security_policy) {
        soup_message_headers_append(headers, "Content-Security-Policy", served.content_security_policy->c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

void on_request(WebKitURISchemeRequest* request, gpointer data) {
    const auto& core = *static_cast<detail::AppCore*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (uri == nullptr || !is_own_origin_url(uri)) {
        ServedFile not_found;
        not_found.status = 404;
        not_found.media_type = "text/plain";
        respond(request, std::move(not_found));
        return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    respond(request, serve_request(core.context.assets, core.context.security, path != nullptr ? path : ""));
}

}  // namespace

void register_own_scheme(WebKitWebContext* web_context, detail::AppCore& core) {
    std::string scheme(own_scheme);
    webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), on_request, &core, nullptr);
}

}  // namespace framework::gtk
