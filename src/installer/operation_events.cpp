#include "installer/operation_events.hpp"

#include <utility>

#include "catalog/catalog.hpp"

namespace zelvo_dock_lib::installer {

double clamp_progress(double progress) {
    if (progress < 0) return 0;
    if (progress > 1) return 1;
    return progress;
}

std::string serialize_operation_event(const OperationEvent& event) { return base::json::write(event); }

std::string serialize_operation_outcome(const OperationOutcome& outcome) { return base::json::write(outcome); }

void emit_operation_event(const EventSink& sink, std::string_view product_id, std::string_view phase,
                          double progress, std::string_view message) {
    if (!sink) return;
    OperationEvent event{std::string(product_id), std::string(phase), clamp_progress(progress), std::string(message)};
    try {
        sink(operation_event_name, serialize_operation_event(event));
    } catch (...) {
        // A page that cannot be told must not stop the operation.
    }
}

base::Task<base::Result<OperationOutcome>> run_queued_operation(OperationContext context, std::string product_id,
                                                                base::Task<base::Result<OperationOutcome>> work) {
    if (!catalog::is_valid_product_id(product_id)) co_return base::fail(std::string(catalog::invalid_product_id_text));
    emit_operation_event(context.sink, product_id, phase::queued, 0, queued_message);
    base::FairMutex::Guard queue = co_await context.install_queue->lock();
    base::Result<OperationOutcome> outcome = co_await std::move(work);
    if (!outcome) emit_operation_event(context.sink, product_id, phase::failed, 0, outcome.error());
    // The final event has been sent; only now may the next operation start.
    queue.unlock();
    co_return outcome;
}

}  // namespace zelvo_dock_lib::installer
