#pragma once
// Where the program keeps its own files, and how it writes them: whole, through
// a temporary file that is flushed and moved over the target, so that a
// reader never sees a half-written file.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "platform/platform.hpp"

namespace zelvo_dock_lib::storage {

inline constexpr std::string_view local_data_unavailable = "The local application data directory is unavailable.";

// %LOCALAPPDATA% joined with "Zelvo Audio".
base::Result<std::string> local_data_root();
// The program's folder "Dock" under it, and its three items.
base::Result<std::string> settings_path();
base::Result<std::string> catalog_cache_path();
base::Result<std::string> downloads_dir();

// The largest file the program reads as one of its own (the settings, the
// legacy settings, the catalogue cache): far above any real one (the
// catalogue cache of a few hundred products is tens of kilobytes).
inline constexpr std::size_t max_program_file_size = 16 * 1024 * 1024;

// The content of one of the program's own files: only a regular file (links
// followed) of at most max_program_file_size bytes counts; a pipe, a device,
// a folder or a larger file is an error, like a missing one.
platform::OsResult<std::string> read_program_file(const std::string& path);

// A write that the program's end cut short leaves its temporary file behind.
// One older than this is taken for such a leftover: a running write keeps its
// file for the moments of writing, flushing and moving it, never minutes.
inline constexpr std::chrono::minutes stale_temporary_age{10};

// Removes the leftover temporary files from the program folder (the folder
// of the settings and the catalogue cache, the only targets of
// write_file_atomically): regular files (not links or folders) named exactly
// as write_file_atomically names them, ".tmp" and six letters or digits,
// last changed at least stale_temporary_age ago. A younger one may belong to
// a write still running and stays. Failures are ignored.
void remove_stale_temporary_files();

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
