#pragma once
// Runs an outside program that installs or removes plug-ins, and turns an
// unsuccessful end into one error text that starts with the caller's context.

#include <string>
#include <string_view>

#include "base/async.hpp"
#include "base/result.hpp"
#include "platform/platform.hpp"

namespace zelvo_dock_lib::installer {

// The verdict on a finished (or unstartable) program: exit code 0 is success;
// a start or wait failure gives "<context>: <system error>"; another exit code
// gives "<context>: <trimmed standard error>", or the context alone when that
// is blank. Standard output never enters the text.
base::Status checked_process_result(std::string_view context,
                                    const platform::OsResult<platform::ProcessOutput>& result);

// Starts the program as an async child process with both output streams
// captured and standard input inherited, waits for its end without holding a thread and without a
// time-out, and gives the verdict above.
base::Task<base::Status> run_process_checked(base::Runtime& runtime, platform::ProcessSpec command,
                                             std::string context);

}  // namespace zelvo_dock_lib::installer
