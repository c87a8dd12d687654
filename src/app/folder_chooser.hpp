#pragma once
// The system's folder dialog, shown by a PowerShell script that writes the
// chosen folder's path to standard output, and nothing when cancelled.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/platform.hpp"

namespace zelvo_dock_lib::app {

// Windows PowerShell writes to a captured standard output in the console's
// output code page (an OEM page such as 437 or 850), not in UTF-8: a folder
// named with other characters would come back as another path, or with "?"
// in it. So the script first sets the console's output encoding to UTF-8
// without a byte-order mark, then shows the dialog, and its output is read as
// UTF-8. That setting changes the code page of the console that PowerShell
// shares with this program, which writes to its console only when start-up
// fails, before any command can run.
inline constexpr std::string_view folder_chooser_script =
    "[Console]::OutputEncoding=New-Object System.Text.UTF8Encoding $false; "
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
