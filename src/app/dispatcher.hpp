#pragma once
// The command dispatcher: the one handler through which every command from
// the page reaches the core. Names are matched exactly; the page's argument
// object is decoded per command, and a missing or ill-typed argument answers
// the call with a text naming the command and the key, without running the
// command's body. Main-thread commands are answered before the handler
// returns; task commands run on the async runtime and answer when done.

#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "base/async.hpp"
#include "framework/framework.hpp"

namespace zelvo_dock_lib::app {

enum class CommandThread { main, task };

struct CommandInfo {
    std::string_view name;
    CommandThread runs;
};

// Every command of the contract, with where it runs.
std::vector<CommandInfo> command_table();

// What a command reaches of the running application. The program takes it
// from the framework's handle; tests give stand-ins.
struct CommandEnv {
    framework::AppHandle app;
    base::Runtime* runtime = nullptr;
    AppState* state = nullptr;
};

// Takes a call whose name is in the table (true) or declines it (false).
bool dispatch(const CommandEnv& env, framework::Invoke& call);

// The handler installed with the framework.
bool invoke_handler(framework::AppHandle app, framework::Invoke& call);

// Texts of calls that cannot run.
std::string missing_argument_text(std::string_view command, std::string_view key);
std::string invalid_argument_text(std::string_view command, std::string_view key, std::string_view error);
std::string invalid_arguments_text(std::string_view command, std::string_view error);

}  // namespace zelvo_dock_lib::app
