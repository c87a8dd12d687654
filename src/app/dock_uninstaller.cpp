#include "app/dock_uninstaller.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/text.hpp"

namespace zelvo_dock_lib::app {

bool is_dock_uninstaller_name(std::string_view path) {
    const std::string name = platform::file_name(path);
    if (!base::text::is_valid_utf8(name)) return false;
    const std::string lower = base::text::ascii_lower(name);
    return lower.starts_with("unins") && lower.ends_with(".exe");
}

platform::OsResult<std::vector<std::string>> find_dock_uninstaller(const std::string& folder) {
    auto entries = platform::list_directory(folder);
    if (!entries) return std::unexpected(std::move(entries.error()));
    std::vector<std::string> found;
    for (const platform::DirectoryEntry& entry : *entries) {
        if (is_dock_uninstaller_name(entry.name)) found.push_back(platform::join_path(folder, entry.name));
    }
    return found;
}

base::Result<std::string> start_dock_uninstaller(std::string_view executable) {
    const std::optional<std::string> folder = platform::parent_path(executable);
    if (!folder) return base::fail(std::string(installation_folder_unknown_text));
    auto found = find_dock_uninstaller(*folder);
    if (!found) {
        return base::fail("Zelvo Dock could not inspect its installation folder: " + found.error().text());
    }
    // All candidates share the folder, so comparing the whole paths byte by
    // byte orders them by name in code point order.
    const auto first = std::min_element(found->begin(), found->end());
    if (first == found->end()) return base::fail(std::string(uninstaller_not_found_text));

    platform::ProcessSpec spec;
    spec.program = *first;
    spec.args.assign(uninstaller_arguments.begin(), uninstaller_arguments.end());
    spec.inherit_stdin = true;
    if (auto started = platform::start_detached(spec); !started) {
        return base::fail("The Zelvo Dock uninstaller could not be started: " + started.error().text());
    }
    return std::move(*first);
}

}  // namespace zelvo_dock_lib::app
