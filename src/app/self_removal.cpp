#include "app/self_removal.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

namespace zelvo_dock_lib::app {

base::Status uninstall_dock(framework::AppHandle app) {
    const auto executable = platform::executable_path();
    if (!executable) {
        return base::fail("Zelvo Dock could not locate its application: " + executable.error().text());
    }
    if (auto started = start_dock_uninstaller(*executable); !started) return base::fail(std::move(started.error()));
    try {
        std::thread(exit_after_delay, app).detach();
    } catch (const std::system_error&) {
        // The uninstaller already runs and needs the program gone: end now
        // rather than not at all.
        app.exit(0);
    }
    return base::ok();
}

void exit_after_delay(framework::AppHandle app) {
    std::this_thread::sleep_for(exit_delay);
    // The request is handed to the loop as a task, whose delivery is known.
    if (app.run_on_main_thread([app] { app.exit(0); })) return;
    // No event loop runs to take it: end here. Output is flushed, but no
    // clean-up of this process races with one that may already be under way.
    std::fflush(nullptr);
    std::_Exit(0);
}

}  // namespace zelvo_dock_lib::app
