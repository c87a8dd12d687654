#pragma once
// Removing Zelvo Dock itself: its own uninstaller, a program beside the
// executable named "unins….exe", is started without waiting, and the program
// ends shortly afterwards so that the uninstaller can remove its files.

#include <chrono>

#include "app/dock_uninstaller.hpp"
#include "base/result.hpp"
#include "framework/framework.hpp"

namespace zelvo_dock_lib::app {

// How long the window stays after `uninstall_dock` has answered.
inline constexpr std::chrono::nanoseconds exit_delay = std::chrono::seconds(0) + std::chrono::nanoseconds(180'000'000);

// The command `uninstall_dock`: starts the uninstaller, then a thread that
// ends the program with exit code 0 after `exit_delay`. Runs on the main
// thread; every failure leaves the program running with nothing started.
base::Status uninstall_dock(framework::AppHandle app);

// The body of that thread: waits `exit_delay`, then asks the event loop to
// end with exit code 0; when no loop takes the request any more, the process
// ends with exit code 0 itself.
void exit_after_delay(framework::AppHandle app);

}  // namespace zelvo_dock_lib::app
