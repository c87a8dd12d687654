#pragma once
// Seams for the framework's own tests and for programs' tests. Not for use in
// a shipped program.

#include <functional>
#include <string_view>

namespace framework::testing {

// While set, a window drag asked for by a page calls `observer` on the main
// thread in place of moving the window (a virtual display has no pointer
// for a real move). An empty function restores the real move.
using MoveDragObserver = std::function<void(std::string_view window_label, int button, int root_x, int root_y)>;
void set_move_drag_observer(MoveDragObserver observer);

// The observer currently set (empty when none); for the backends.
MoveDragObserver move_drag_observer();

}  // namespace framework::testing
