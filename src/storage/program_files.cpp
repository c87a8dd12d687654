#include "storage/program_files.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>

#include "base/text.hpp"
#include "platform/platform.hpp"

namespace zelvo_dock_lib::storage {
namespace {

constexpr std::string_view app_folder = "Zelvo Audio";
constexpr std::string_view program_folder = "Dock";
constexpr std::string_view temporary_prefix = ".tmp";
constexpr std::size_t temporary_random_chars = 6;
constexpr std::uint32_t temporary_name_attempts = 65536;
constexpr std::string_view name_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

base::Result<std::string> program_folder_path() {
    auto root = local_data_root();
    if (!root) return root;
    return platform::join_path(*root, program_folder);
}

base::Result<std::string> program_item(std::string_view name) {
    auto folder = program_folder_path();
    if (!folder) return folder;
    return platform::join_path(*folder, name);
}

// Whether a name has the form of the temporary files made below.
bool is_temporary_name(std::string_view name) {
    if (name.size() != temporary_prefix.size() + temporary_random_chars || !name.starts_with(temporary_prefix)) {
        return false;
    }
    return std::ranges::all_of(name.substr(temporary_prefix.size()),
                               [](char c) { return name_alphabet.find(c) != std::string_view::npos; });
}

// A path as it appears in an error text.
std::string shown(std::string_view path) { return base::text::from_utf8_lossy(path); }

// The quoted form that names a temporary file inside an error text.
std::string quoted(std::string_view path) {
    std::string out = "\"";
    for (const char c : shown(path)) {
        if (c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::string at_path(const std::string& error, std::string_view path) { return error + " at path " + quoted(path); }

struct TemporaryFile {
    platform::File file;
    std::string path;
};

// A new file with a random name in `folder`, never an existing one. Fails with
// the error text that already names the file.
base::Result<TemporaryFile> create_temporary_file(const std::string& folder) {
    std::mt19937 generator(std::random_device{}());
    std::uniform_int_distribution<std::size_t> pick(0, name_alphabet.size() - 1);
    for (std::uint32_t attempt = 0; attempt < temporary_name_attempts; ++attempt) {
        std::string name(temporary_prefix);
        for (std::size_t i = 0; i < temporary_random_chars; ++i) name.push_back(name_alphabet[pick(generator)]);
        std::string path = platform::join_path(folder, name);
        auto file = platform::File::create_new(path);
        if (file) return TemporaryFile{std::move(*file), std::move(path)};
        if (!file.error().already_exists()) return base::fail(at_path(file.error().text(), path));
    }
    // No single file is meant here, so the folder is named instead.
    return base::fail(at_path("too many temporary files exist", folder));
}

// Drops a temporary file after a failed write; a failure to delete is ignored.
base::Status discard(TemporaryFile& temporary, std::string text) {
    temporary.file.close();
    (void)platform::remove_file(temporary.path);
    return base::fail(std::move(text));
}

}  // namespace

base::Result<std::string> local_data_root() {
    auto base = platform::get_env("LOCALAPPDATA");
    if (!base) return base::fail(std::string(local_data_unavailable));
    return platform::join_path(*base, app_folder);
}

platform::OsResult<std::string> read_program_file(const std::string& path) {
    return platform::read_file(path, max_program_file_size);
}

base::Result<std::string> settings_path() { return program_item("settings.v2.json"); }

base::Result<std::string> catalog_cache_path() { return program_item("catalog-cache.json"); }

base::Result<std::string> downloads_dir() { return program_item("Downloads"); }

void remove_stale_temporary_files() {
    const auto folder = program_folder_path();
    if (!folder) return;
    const auto entries = platform::list_directory(*folder);
    if (!entries) return;
    const auto cutoff = std::chrono::system_clock::now() - stale_temporary_age;
    for (const platform::DirectoryEntry& entry : *entries) {
        if (entry.type != platform::FileType::file || !is_temporary_name(entry.name) || entry.modified > cutoff) {
            continue;
        }
        (void)platform::remove_file(platform::join_path(*folder, entry.name));
    }
}

base::Status write_file_atomically(const std::string& target, std::string_view bytes) {
    const auto folder = platform::parent_path(target);
    if (!folder) return base::fail("The destination directory is invalid.");

    if (auto made = platform::create_directories(*folder); !made) {
        return base::fail("Could not create " + shown(*folder) + ": " + made.error().text());
    }

    auto temporary = create_temporary_file(*folder);
    if (!temporary) return base::fail("Could not create a temporary file: " + temporary.error());

    const std::string write_failed = "Could not write " + shown(target) + ": ";
    if (auto written = temporary->file.write_all(bytes); !written) {
        return discard(*temporary, write_failed + at_path(written.error().text(), temporary->path));
    }
    if (auto flushed = temporary->file.flush(); !flushed) {
        return discard(*temporary, write_failed + flushed.error().text());
    }

    const std::string replace_failed = "Could not replace " + shown(target) + ": ";
    if (auto normal = platform::set_temporary_attribute(temporary->path, false); !normal) {
        return discard(*temporary, replace_failed + normal.error().text());
    }
    if (auto moved = platform::replace_file(temporary->path, target); !moved) {
        (void)platform::set_temporary_attribute(temporary->path, true);
        return discard(*temporary, replace_failed + moved.error().text());
    }
    // The handle is closed only now, after the move.
    temporary->file.close();
    return base::ok();
}

}  // namespace zelvo_dock_lib::storage
