#pragma once
// The system's folder dialog, shown by a PowerShell script that writes the
// chosen folder's path to standard output, and nothing when cancelled.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/platform.hpp"

namespace zelvo_dock_lib::app {

inline constexpr std::string_view folder_chooser_script =
    "Add-Type -AssemblyName System.Windows.Forms; $d=New-Object System.Windows.Forms.FolderBrowserDialog; "
    "if($d.ShowDialog() -eq 'OK'){[Console]::Write($d.SelectedPath)}";

// The command line of the folder dialog.
platform::ProcessSpec folder_chooser_command();

// "Could not open the folder chooser: {error}" when it cannot be started.
std::string folder_chooser_error(const platform::OsError& error);

// The folder a finished dialog chose; nothing when it was cancelled or
// failed inside PowerShell.
std::optional<std::string> chosen_folder(const platform::ProcessOutput& output);

// The command `choose_directory`: shows the dialog and waits for it. Runs on
// the main thread.
base::Result<std::optional<std::string>> choose_directory();

}  // namespace zelvo_dock_lib::app
