#include "app/deep_links.hpp"

#include <utility>

#include "app/context.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace zelvo_dock_lib::app {
namespace {

constexpr std::string_view json_null = "null";

// Set while a second launch's arguments are handed to the deep-link
// facility, which raises its notice on this same thread before returning.
thread_local bool handing_over_arguments = false;

DeepLinkEventSink event_sink(const framework::AppHandle& app) {
    return [app](std::string_view event, std::string json_payload) { (void)app.emit(event, std::move(json_payload)); };
}

DeepLinkResult result_of(const base::Result<std::string>& processed) {
    return processed ? DeepLinkResult{true, *processed} : DeepLinkResult{false, processed.error()};
}

}  // namespace

base::Result<std::string> process_deep_link(std::string_view link) {
    const auto url = base::url::parse(base::text::trim(link));
    if (!url || url->scheme() != deep_link_scheme) return base::fail(std::string(invalid_deep_link_text));
    return base::fail(std::string(unsupported_deep_link_text));
}

std::vector<base::url::Url> collect_deep_link_urls(std::span<const std::string> args) {
    std::vector<base::url::Url> urls;
    for (const std::string& arg : args) {
        if (auto url = base::url::parse(arg); url && url->scheme() == deep_link_scheme) urls.push_back(std::move(*url));
    }
    return urls;
}

std::string serialize_deep_link_result(const DeepLinkResult& result) { return base::json::write(result); }

void on_second_instance(framework::AppHandle app, std::vector<std::string> args, std::string) {
    handing_over_arguments = true;
    app.deep_link().handle_cli_arguments(args);
    handing_over_arguments = false;

    if (auto window = app.get_window("main")) {
        (void)window->unminimize();
        (void)window->show();
        (void)window->set_focus();
    }

    std::vector<std::string> links;
    for (const base::url::Url& url : collect_deep_link_urls(args)) links.push_back(url.href());
    start_deep_link_tasks(app, links);
}

void on_deep_link_event(framework::AppHandle app, std::vector<std::string> urls) {
    if (handing_over_arguments) return;
    start_deep_link_tasks(app, urls);
}

void start_deep_link_tasks(const framework::AppHandle& app, std::span<const std::string> urls) {
    for (const std::string& url : urls) app.runtime().spawn(process_opened_deep_link(app, url));
}

base::Task<void> process_opened_deep_link(framework::AppHandle app, std::string url) {
    DeepLinkEventSink sink = event_sink(app);
    co_await process_opened_deep_link(app.state<AppState>(), std::move(sink), std::move(url));
}

base::Task<void> process_opened_deep_link(AppState& state, DeepLinkEventSink sink, std::string url) {
    DeepLinkResult result = result_of(process_deep_link(url));
    auto queue = co_await state.deep_link_queue.lock();
    if (!queue->frontend_ready) {
        queue->pending.push_back(std::move(result));
        co_return;
    }
    queue.unlock();
    sink(deep_link_result_event, serialize_deep_link_result(result));
}

base::Result<std::string> handle_deep_link(std::string_view url) {
    auto processed = process_deep_link(url);
    if (!processed) return base::fail(std::move(processed.error()));
    return base::json::write(*processed);
}

base::Task<std::string> mark_frontend_ready(framework::AppHandle app, AppState& state) {
    DeepLinkEventSink sink = event_sink(app);
    co_return co_await mark_frontend_ready(state, std::move(sink));
}

base::Task<std::string> mark_frontend_ready(AppState& state, DeepLinkEventSink sink) {
    std::vector<DeepLinkResult> waiting;
    {
        auto queue = co_await state.deep_link_queue.lock();
        queue->frontend_ready = true;
        waiting = std::exchange(queue->pending, {});
    }
    for (const DeepLinkResult& result : waiting) sink(deep_link_result_event, serialize_deep_link_result(result));
    co_return std::string(json_null);
}

}  // namespace zelvo_dock_lib::app
