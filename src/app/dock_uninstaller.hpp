#pragma once
// The Dock's own uninstaller: a program beside the executable named
// "unins….exe". Finding it and starting it without waiting; ending the
// program afterwards is the command's part (app/self_removal.hpp).

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/platform.hpp"

namespace zelvo_dock_lib::app {

inline constexpr std::string_view installation_folder_unknown_text =
    "Zelvo Dock could not locate its installation folder.";
inline constexpr std::string_view uninstaller_not_found_text = "The Zelvo Dock uninstaller could not be found.";

// What the uninstaller is started with: no questions, no restart.
inline constexpr std::array<std::string_view, 3> uninstaller_arguments = {"/SILENT", "/SUPPRESSMSGBOXES",
                                                                          "/NORESTART"};

// Whether the path's last component, with A-Z lowered, begins with "unins"
// and ends with ".exe". A name that is not valid UTF-8 never matches.
bool is_dock_uninstaller_name(std::string_view path);

// The folder's entries whose names pass `is_dock_uninstaller_name`, files or
// not, in the order of the listing; entries that cannot be read are skipped.
// Fails when the folder cannot be listed.
platform::OsResult<std::vector<std::string>> find_dock_uninstaller(const std::string& folder);

// Finds the uninstaller beside the executable at this path (the first by
// name, upper case before lower case) and starts it without waiting. The
// started path, or the error text.
base::Result<std::string> start_dock_uninstaller(std::string_view executable);

}  // namespace zelvo_dock_lib::app
