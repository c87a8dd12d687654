#pragma once
// Installing, updating or repairing a product: one operation that downloads
// the catalogue's current Windows installer, runs it silently into the VST3
// folder, deletes it and checks that the selected formats are on disk.

#include <string>
#include <string_view>
#include <vector>

#include "base/async.hpp"
#include "base/result.hpp"
#include "installer/operation_events.hpp"

namespace zelvo_dock_lib::installer {

inline constexpr std::string_view no_platform_installer_text = "No installer is available for this platform.";
inline constexpr std::string_view not_executable_text = "The verified Windows installer is not an executable.";

// Whether the file name's extension (the text after its last ".", where that
// "." is not the name's first character) is exactly "exe".
bool has_exe_extension(std::string_view filename);

// The silent-install command line, the last argument "/DIR=" and the folder.
std::vector<std::string> installer_arguments(std::string_view vst3_folder);

// The body of the command `install_product`: refuses an invalid identifier
// without any event; otherwise sends "queued", waits for the install queue
// and ends with exactly one "completed" or "failed" event before it answers.
base::Task<base::Result<OperationOutcome>> install_product(OperationContext context, std::string product_id);

}  // namespace zelvo_dock_lib::installer
