#pragma once
// The progress protocol of installs and uninstalls: the "dock-operation"
// event with its OperationEvent payload, the result record of a successful
// operation, and the context that every operation runs in.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "api/api_client.hpp"
#include "base/async.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace zelvo_dock_lib::installer {

inline constexpr std::string_view operation_event_name = "dock-operation";

// The phases of an operation and their fixed progress values and messages.
namespace phase {
inline constexpr std::string_view queued = "queued";
inline constexpr std::string_view authorising = "authorising";
inline constexpr std::string_view downloading = "downloading";
inline constexpr std::string_view verifying = "verifying";
inline constexpr std::string_view installing = "installing";
inline constexpr std::string_view uninstalling = "uninstalling";
inline constexpr std::string_view completed = "completed";
inline constexpr std::string_view failed = "failed";
}  // namespace phase

inline constexpr std::string_view queued_message = "Waiting in install queue";
inline constexpr std::string_view authorising_message = "Authorising download";
inline constexpr std::string_view downloading_message = "Downloading verified installer";
inline constexpr std::string_view verifying_message = "Verifying SHA-256";
inline constexpr std::string_view installing_message = "Installing selected formats";
inline constexpr std::string_view uninstalling_message = "Removing plug-in formats";

inline constexpr double authorising_progress = 0.03;
inline constexpr double verifying_progress = 0.76;
inline constexpr double installing_progress = 0.82;
inline constexpr double uninstalling_progress = 0.35;

// The payload of one "dock-operation" event.
struct OperationEvent {
    std::string product_id;
    std::string phase;
    double progress = 0;
    std::string message;

    static constexpr std::string_view json_name = "OperationEvent";
    static constexpr auto json_fields() {
        using base::json::field;
        return std::tuple{field("productId", &OperationEvent::product_id), field("phase", &OperationEvent::phase),
                          field("progress", &OperationEvent::progress), field("message", &OperationEvent::message)};
    }
};

inline constexpr std::string_view installed_state = "installed";
inline constexpr std::string_view available_state = "available";

// The reply of a successful install ("installed", with the version found) or
// uninstall ("available", no version).
struct OperationOutcome {
    std::string product_id;
    std::string state;
    std::optional<std::string> version;

    static constexpr std::string_view json_name = "OperationOutcome";
    static constexpr auto json_fields() {
        using base::json::field;
        return std::tuple{field("productId", &OperationOutcome::product_id),
                          field("state", &OperationOutcome::state), field("version", &OperationOutcome::version)};
    }
    friend bool operator==(const OperationOutcome&, const OperationOutcome&) = default;
};

// Where events go: the program binds the framework's event emission, tests
// bind a recorder. May be called from any thread.
using EventSink = std::function<void(std::string_view event, std::string json_payload)>;

// What an install or uninstall reaches of the running application.
struct OperationContext {
    base::Runtime* runtime = nullptr;  // the blocking pool and child processes
    const api::ApiClient* client = nullptr;   // the one HTTPS client
    base::FairMutex* install_queue = nullptr;  // held for a whole operation
    EventSink sink;
};

// Below 0 becomes 0 and above 1 becomes 1; NaN stays NaN (written as null).
double clamp_progress(double progress);

std::string serialize_operation_event(const OperationEvent& event);
std::string serialize_operation_outcome(const OperationOutcome& outcome);

// Sends one "dock-operation" event with the progress held within 0 to 1.
// Never fails: a sink that is missing or fails drops the event.
void emit_operation_event(const EventSink& sink, std::string_view product_id, std::string_view phase,
                          double progress, std::string_view message);

// The protocol around the work of one install or uninstall: an identifier
// that breaks the rule is refused with no event and no lock; otherwise
// "queued" is sent, the install queue is awaited and held while `work` runs,
// and a failure of the work is sent as "failed" before the queue is
// released. The work sends "completed" itself when it succeeds.
base::Task<base::Result<OperationOutcome>> run_queued_operation(OperationContext context, std::string product_id,
                                                                base::Task<base::Result<OperationOutcome>> work);

}  // namespace zelvo_dock_lib::installer
