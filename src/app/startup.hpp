#pragma once
// The process's start: the HTTPS client, the framework's facilities, the one
// AppState, the setup hook and the command dispatcher, the configuration
// built on a thread with a large stack, then the event loop. Every start-up
// failure makes `run` give exit code 101, which the process ends with, after
// a report on the standard error stream.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_client.hpp"
#include "app/context.hpp"
#include "base/result.hpp"
#include "framework/framework.hpp"

namespace zelvo_dock_lib::app {

inline constexpr int startup_failure_exit_code = 101;
inline constexpr std::size_t configuration_stack_size = 8 * 1024 * 1024;

inline constexpr std::string_view client_failure_text = "secure networking must initialise";
inline constexpr std::string_view thread_failure_text = "unable to create thread with 8MiB stack";
inline constexpr std::string_view context_failure_text = "failed to create the generated application context";
inline constexpr std::string_view event_loop_failure_text = "error while running Zelvo Dock";

// Runs `work` on a thread of its own with the given stack size and waits for
// it to end. Gives the work's result (nothing when the work failed), or the
// system's error text when the thread cannot be started.
base::Result<std::optional<framework::Context>> run_on_configuration_thread(
    const std::function<std::optional<framework::Context>()>& work, std::size_t stack_size = configuration_stack_size);

// The steps of start-up that tests replace; the program uses the defaults.
struct StartupSteps {
    std::function<base::Result<api::ApiClient>()> build_api_client;
    // The configuration thread's work.
    std::function<std::optional<framework::Context>()> build_context;
    std::size_t configuration_stack = configuration_stack_size;
};

StartupSteps default_startup_steps(EmbeddedFrontend table);

// Starts the program and runs the event loop until it ends. Gives the exit
// code: the framework's when the loop ended, 101 after a start-up failure.
int run(int argc, char** argv, const StartupSteps& steps);

// The executable's entry point, given the program's arguments as UTF-8
// (platform::program_arguments), the name it was started by first.
int process_main(std::vector<std::string> args, EmbeddedFrontend table);

// Called once by the framework on the main thread when the event loop has
// started and the window exists.
void setup_hook(framework::AppHandle app);

}  // namespace zelvo_dock_lib::app
