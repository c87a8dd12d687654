#pragma once
// Where the program keeps its own files, and how it writes them: whole, through
// a temporary file that is flushed and moved over the target, so that a
// reader never sees a half-written file.

#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"

namespace zelvo_dock_lib::storage {

inline constexpr std::string_view local_data_unavailable = "The local application data directory is unavailable.";

// %LOCALAPPDATA% joined with "Zelvo Audio".
base::Result<std::string> local_data_root();
// The program's folder "Dock" under it, and its three items.
base::Result<std::string> settings_path();
base::Result<std::string> catalog_cache_path();
base::Result<std::string> downloads_dir();

// Replaces the target's whole content with `bytes`, or gives one error text.
base::Status write_file_atomically(const std::string& target, std::string_view bytes);

// Writes a value as compact JSON through write_file_atomically. Our JSON
// writer cannot fail for any value, so there is no "Could not encode state"
// failure to report here.
template <class T>
base::Status write_json_file(const std::string& target, const T& value) {
    return write_file_atomically(target, base::json::write(value));
}

}  // namespace zelvo_dock_lib::storage
