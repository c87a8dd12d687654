#pragma once
// Deep links: the links of a second launch, of the process's own start and
// of the framework's deep-link notice, each processed by a task of its own,
// and the delivery of their results to the page as "dock-deep-link-result"
// events, held back in `AppState` until the page says that it listens.
//
// `deep_link_queue` is held only to read or change the pending results; no
// event is sent while it is held.

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "base/async.hpp"
#include "base/result.hpp"
#include "base/url.hpp"
#include "framework/framework.hpp"

namespace zelvo_dock_lib::app {

inline constexpr std::string_view deep_link_result_event = "dock-deep-link-result";
inline constexpr std::string_view invalid_deep_link_text = "The Zelvo Dock link is invalid.";
inline constexpr std::string_view unsupported_deep_link_text = "The Zelvo Dock link action is not supported.";

// Where results go as events: the application handle in the program, a
// recorder in tests. A failed send is ignored.
using DeepLinkEventSink = std::function<void(std::string_view event, std::string json_payload)>;

// The success text of a link, or its error text. Blanks around the link are
// ignored; a text that is no URL, or one of another scheme, is invalid, and
// every link of the program's own scheme names an action it does not offer.
base::Result<std::string> process_deep_link(std::string_view link);

// The arguments (the executable path included) that parse as URLs of the
// program's scheme, in argument order. Arguments are not trimmed.
std::vector<base::url::Url> collect_deep_link_urls(std::span<const std::string> args);

std::string serialize_deep_link_result(const DeepLinkResult& result);

// The callback of the single-instance facility (main thread): hands the
// arguments to the deep-link facility, brings window "main" to the front and
// processes each link of the argument list once.
void on_second_instance(framework::AppHandle app, std::vector<std::string> args, std::string cwd);

// The subscriber to the deep-link facility's notice: one task per URL. The
// notice raised while a second launch's arguments are handed over is left
// alone, since `on_second_instance` processes those links itself.
void on_deep_link_event(framework::AppHandle app, std::vector<std::string> urls);

// Starts one `process_opened_deep_link` task per URL, keeping no handle.
void start_deep_link_tasks(const framework::AppHandle& app, std::span<const std::string> urls);

// Processes one link and sends its result, or keeps it in `pending` while
// the page is not ready.
base::Task<void> process_opened_deep_link(framework::AppHandle app, std::string url);
base::Task<void> process_opened_deep_link(AppState& state, DeepLinkEventSink sink, std::string url);

// The body of the command `handle_deep_link`: the success text as a JSON
// string, or the error text. Touches neither the queue nor any event.
base::Result<std::string> handle_deep_link(std::string_view url);

// The body of the command `mark_frontend_ready`: marks the page ready and
// sends what waited, in order. Answers JSON null.
base::Task<std::string> mark_frontend_ready(framework::AppHandle app, AppState& state);
base::Task<std::string> mark_frontend_ready(AppState& state, DeepLinkEventSink sink);

}  // namespace zelvo_dock_lib::app
