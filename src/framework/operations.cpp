// The framework's own page-callable operations, carried out once the
// permission layer has let a call through.

#include <boost/json.hpp>

#include "framework/core.hpp"
#include "framework/deep_link.hpp"

namespace framework::detail {

namespace {

base::Result<boost::json::object> args_object(std::string_view operation, std::string_view args_json) {
    boost::system::error_code error;
    auto value = boost::json::parse(args_json, error);
    if (error || !value.is_object()) {
        return base::fail("The arguments of " + std::string(operation) + " are not a JSON object.");
    }
    return std::move(value.as_object());
}

base::Result<std::string> string_arg(const boost::json::object& args, std::string_view operation,
                                     std::string_view key) {
    const auto* value = args.if_contains(key);
    if (value == nullptr || !value->is_string()) {
        return base::fail("The operation " + std::string(operation) + " needs the text " + std::string(key) + ".");
    }
    return std::string(value->as_string());
}

base::Result<std::int64_t> integer_arg(const boost::json::object& args, std::string_view operation,
                                       std::string_view key) {
    const auto* value = args.if_contains(key);
    if (value != nullptr && value->is_int64()) {
        return value->as_int64();
    }
    if (value != nullptr && value->is_uint64() && value->as_uint64() <= INT64_MAX) {
        return static_cast<std::int64_t>(value->as_uint64());
    }
    return base::fail("The operation " + std::string(operation) + " needs the integer " + std::string(key) + ".");
}

std::string json_text(std::string_view text) { return boost::json::serialize(boost::json::string(text)); }

struct EventArgs {
    std::string event;
    std::int64_t id = 0;
};

// Both event operations name an event and one listener of it.
base::Result<EventArgs> event_args(std::string_view operation, std::string_view args_json, std::string_view id_key) {
    auto args = args_object(operation, args_json);
    if (!args) return base::fail(args.error());
    auto event = string_arg(*args, operation, "event");
    if (!event) return base::fail(event.error());
    auto id = integer_arg(*args, operation, id_key);
    if (!id) return base::fail(id.error());
    return EventArgs{std::move(*event), *id};
}

base::Result<std::string> listen(WindowHost& window, std::string_view operation, std::string_view args_json) {
    auto args = event_args(operation, args_json, "handler");
    if (!args) return base::fail(args.error());
    if (!is_valid_event_name(args->event)) {
        return base::fail("The event name " + json_text(args->event) + " is not valid.");
    }
    window.listeners[args->event].insert(args->id);
    return std::to_string(args->id);
}

base::Result<std::string> unlisten(WindowHost& window, std::string_view operation, std::string_view args_json) {
    auto args = event_args(operation, args_json, "eventId");
    if (!args) return base::fail(args.error());
    if (auto found = window.listeners.find(args->event); found != window.listeners.end()) {
        found->second.erase(args->id);
        if (found->second.empty()) {
            window.listeners.erase(found);
        }
    }
    return std::string("null");
}

}  // namespace

base::Result<std::string> run_framework_operation(AppCore& core, WindowHost& window, std::string_view operation,
                                                   std::string_view args_json) {
    if (operation == "plugin:event|listen") {
        return listen(window, operation, args_json);
    }
    if (operation == "plugin:event|unlisten") {
        return unlisten(window, operation, args_json);
    }
    if (operation == "plugin:window|start_dragging") {
        if (auto dragged = window.start_dragging(); !dragged) {
            return base::fail(dragged.error());
        }
        return std::string("null");
    }
    if (operation == "plugin:app|name") {
        return json_text(core.context.product_name);
    }
    if (operation == "plugin:app|version") {
        return json_text(core.context.version);
    }
    if (operation == "plugin:deep-link|get_current") {
        boost::json::array links;
        if (core.deep_link != nullptr) {
            for (const auto& link : core.deep_link->current()) {
                links.emplace_back(link);
            }
        }
        return boost::json::serialize(links);
    }
    return base::fail("The operation " + std::string(operation) + " is not supported.");
}

}  // namespace framework::detail
