#include "framework/testing.hpp"

#include <mutex>

namespace framework::testing {

namespace {

std::mutex observer_mutex;
MoveDragObserver observer_slot;

}  // namespace

void set_move_drag_observer(MoveDragObserver observer) {
    std::lock_guard lock(observer_mutex);
    observer_slot = std::move(observer);
}

MoveDragObserver move_drag_observer() {
    std::lock_guard lock(observer_mutex);
    return observer_slot;
}

}  // namespace framework::testing
