#include "installer/process_checked.hpp"

#include <utility>

#include "base/text.hpp"

namespace zelvo_dock_lib::installer {

base::Status checked_process_result(std::string_view context,
                                    const platform::OsResult<platform::ProcessOutput>& result) {
    if (!result) return base::fail(std::string(context) + ": " + result.error().text());
    if (result->exit_code == 0) return base::ok();
    const std::string err = base::text::from_utf8_lossy(result->err);
    const std::string_view detail = base::text::trim(err);
    if (detail.empty()) return base::fail(std::string(context));
    return base::fail(std::string(context) + ": " + std::string(detail));
}

base::Task<base::Status> run_process_checked(base::Runtime& runtime, platform::ProcessSpec command,
                                             std::string context) {
    // Installers and PowerShell get this program's standard input, as on
    // Windows; only their two output streams are captured.
    command.inherit_stdin = true;
    auto result = co_await base::run_child(runtime, std::move(command));
    co_return checked_process_result(context, result);
}

}  // namespace zelvo_dock_lib::installer
