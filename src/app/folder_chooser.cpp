#include "app/folder_chooser.hpp"

#include "base/text.hpp"

namespace zelvo_dock_lib::app {

platform::ProcessSpec folder_chooser_command() {
    platform::ProcessSpec spec;
    spec.program = "powershell.exe";
    spec.args = {"-NoProfile", "-STA", "-Command", std::string(folder_chooser_script)};
    return spec;
}

std::string folder_chooser_error(const platform::OsError& error) {
    return "Could not open the folder chooser: " + error.text();
}

std::optional<std::string> chosen_folder(const platform::ProcessOutput& output) {
    // A dialog that failed inside PowerShell looks like a cancelled one.
    if (output.exit_code != 0) return std::nullopt;
    const std::string decoded = base::text::from_utf8_lossy(output.out);
    const std::string_view path = base::text::trim(decoded);
    if (path.empty()) return std::nullopt;
    return std::string(path);
}

base::Result<std::optional<std::string>> choose_directory() {
    const auto output = platform::run_process(folder_chooser_command());
    if (!output) return base::fail(folder_chooser_error(output.error()));
    return chosen_folder(*output);
}

}  // namespace zelvo_dock_lib::app
