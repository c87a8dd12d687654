// Files and folders of the Win32 backend. Every path is checked and turned
// into UTF-16 first (a path holding a NUL is refused), an absolute one in
// extended-length form (extended_path.hpp): deep folders and names such as
// "CON" or "name." are reached as they stand.

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.hpp"
#include "platform/win32/extended_path.hpp"
#include "platform/win32/wide.hpp"

namespace platform {

using win32::failure;
using win32::file_call_path;

namespace {

HANDLE native(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// Calls `visit` with each entry of the folder ("." and ".." left out), as
// FindFirstFileExW gives it: a link's own attributes, never its target's.
template <class Visit>
OsStatus for_each_entry(const std::wstring& folder, Visit visit) {
    std::wstring pattern = folder;
    if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW data{};
    HANDLE search = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
        // An empty folder still lists "." and ".."; a missing one is an error.
        return failure();
    }
    do {
        const std::wstring_view name = data.cFileName;
        if (name != L"." && name != L"..") visit(data);
    } while (::FindNextFileW(search, &data));
    const DWORD error = ::GetLastError();
    ::FindClose(search);
    if (error != ERROR_NO_MORE_FILES) return failure(error);
    return {};
}

// Removes what `path` names, given its own attributes. A link (any reparse
// point: a symbolic link or a junction) is removed itself and never entered:
// RemoveDirectoryW for one that stands for a folder, DeleteFileW for one that
// stands for a file. A folder is emptied first; a read-only entry is made
// writable. A failure does not stop the rest from being removed; the first
// one is answered, with the code of the call that failed.
OsStatus remove_entry(const std::wstring& path, DWORD attributes) {
    const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        if (!(folder ? ::RemoveDirectoryW(path.c_str()) : ::DeleteFileW(path.c_str()))) return failure();
        return {};
    }
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
        !::SetFileAttributesW(path.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY))) {
        return failure();
    }
    if (!folder) {
        if (!::DeleteFileW(path.c_str())) return failure();
        return {};
    }
    // The entries are gathered first: the folder is not changed while it is
    // being read.
    std::vector<std::pair<std::wstring, DWORD>> entries;
    OsStatus first = for_each_entry(path, [&](const WIN32_FIND_DATAW& data) {
        entries.emplace_back(data.cFileName, data.dwFileAttributes);
    });
    const std::wstring prefix = path.ends_with(L'\\') || path.ends_with(L'/') ? path : path + L'\\';
    for (const auto& [name, entry_attributes] : entries) {
        auto removed = remove_entry(prefix + name, entry_attributes);
        if (!removed && first) first = std::move(removed);
    }
    if (!::RemoveDirectoryW(path.c_str()) && first) return failure();
    return first;
}

// Opens a file for the given access; others may read, write and delete or
// rename it meanwhile (a file written atomically is moved while open).
OsResult<win32::Handle> open_native(const std::string& path, DWORD access, DWORD disposition, DWORD attributes) {
    const auto wide = file_call_path(path);
    if (!wide) return std::unexpected(wide.error());
    win32::Handle handle(::CreateFileW(wide->c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, disposition, attributes, nullptr));
    if (!handle.valid()) return failure();
    return handle;
}

}  // namespace

FileType file_type(const std::string& path) {
    const auto wide = file_call_path(path);
    if (!wide) return FileType::none;
    const DWORD attributes = ::GetFileAttributesW(wide->c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return FileType::none;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FileType::directory : FileType::file;
    }
    // A link: what it leads to counts.
    win32::Handle target(::CreateFileW(wide->c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!target.valid()) return FileType::none;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(target.get(), &info)) return FileType::none;
    return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FileType::directory : FileType::file;
}

OsStatus create_directories(const std::string& path) {
    // An empty path is the current folder, which exists.
    if (path.empty()) return {};
    const auto wide = file_call_path(path);
    if (!wide) return std::unexpected(wide.error());
    if (::CreateDirectoryW(wide->c_str(), nullptr)) return {};
    const DWORD error = ::GetLastError();
    if (error == ERROR_ALREADY_EXISTS && file_type(path) == FileType::directory) return {};
    if (error != ERROR_PATH_NOT_FOUND) return failure(error);

    const auto parent = parent_path(path);
    if (!parent || parent->empty() || *parent == path) return failure(error);
    if (auto made = create_directories(*parent); !made) return made;
    if (::CreateDirectoryW(wide->c_str(), nullptr)) return {};
    // Another process may have made it in the meantime.
    if (::GetLastError() == ERROR_ALREADY_EXISTS && file_type(path) == FileType::directory) return {};
    return failure();
}

OsResult<std::vector<DirectoryEntry>> list_directory(const std::string& path) {
    auto wide = file_call_path(path);
    if (!wide) return std::unexpected(wide.error());
    std::vector<DirectoryEntry> entries;
    auto listed = for_each_entry(*wide, [&](const WIN32_FIND_DATAW& data) {
        // A name that is not valid Unicode would stand for another file.
        auto utf8 = win32::narrow_exact(data.cFileName);
        if (!utf8) return;
        const DWORD attributes = data.dwFileAttributes;
        const FileType type = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? FileType::other
                              : (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0   ? FileType::directory
                                                                               : FileType::file;
        // FILETIME counts 100 ns steps from 1601-01-01.
        const std::uint64_t ticks =
            (std::uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32) | data.ftLastWriteTime.dwLowDateTime;
        constexpr std::uint64_t ticks_to_1970 = 116444736000000000ULL;
        const auto since_1970 = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>(
            static_cast<std::int64_t>(ticks) - static_cast<std::int64_t>(ticks_to_1970));
        entries.push_back(DirectoryEntry{std::move(*utf8), type,
                                         std::chrono::system_clock::time_point(
                                             std::chrono::duration_cast<std::chrono::system_clock::duration>(since_1970))});
    });
    if (!listed) return std::unexpected(listed.error());
    return entries;
}

OsResult<std::string> read_file(const std::string& path, std::size_t max_size) {
    const auto wide = file_call_path(path);
    if (!wide) return std::unexpected(wide.error());
    // A folder is refused without being opened.
    const DWORD attributes = ::GetFileAttributesW(wide->c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return failure();
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return failure(ERROR_ACCESS_DENIED);
    auto file = open_native(path, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (!file) return std::unexpected(file.error());
    // Only a file on a disk is read: a device or a pipe may never end.
    if (::GetFileType(file->get()) != FILE_TYPE_DISK) return failure(ERROR_INVALID_PARAMETER);
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file->get(), &size)) return failure();
    if (size.QuadPart < 0 || static_cast<std::uint64_t>(size.QuadPart) > max_size) return failure(ERROR_FILE_TOO_LARGE);
    std::string content;
    char buffer[64 * 1024];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(file->get(), buffer, sizeof buffer, &n, nullptr)) return failure();
        if (n == 0) break;
        // It may have grown since its size was taken.
        if (n > max_size - content.size()) return failure(ERROR_FILE_TOO_LARGE);
        content.append(buffer, n);
    }
    return content;
}

OsStatus remove_file(const std::string& path) {
    const auto wide = file_call_path(path);
    if (!wide) return std::unexpected(wide.error());
    if (!::DeleteFileW(wide->c_str())) return failure();
    return {};
}

OsStatus remove_tree(const std::string& path) {
    const auto wide = file_call_path(path);
    if (!wide) return std::unexpected(wide.error());
    // The attributes of a link are its own: it is not followed.
    const DWORD attributes = ::GetFileAttributesW(wide->c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return failure();
    return remove_entry(*wide, attributes);
}

OsStatus replace_file(const std::string& from, const std::string& to) {
    const auto wide_from = file_call_path(from);
    if (!wide_from) return std::unexpected(wide_from.error());
    const auto wide_to = file_call_path(to);
    if (!wide_to) return std::unexpected(wide_to.error());
    if (!::MoveFileExW(wide_from->c_str(), wide_to->c_str(), MOVEFILE_REPLACE_EXISTING)) return failure();
    return {};
}

OsStatus mark_executable(const std::string& path) {
    // Windows starts any .exe; only the path's form is checked.
    const auto wide = file_call_path(path);
    if (!wide) return std::unexpected(wide.error());
    return {};
}

OsStatus set_temporary_attribute(const std::string& path, bool temporary) {
    const auto wide = file_call_path(path);
    if (!wide) return std::unexpected(wide.error());
    if (!::SetFileAttributesW(wide->c_str(), temporary ? FILE_ATTRIBUTE_TEMPORARY : FILE_ATTRIBUTE_NORMAL)) {
        return failure();
    }
    return {};
}

// ---------------------------------------------------------------- File

OsResult<File> File::create_new(const std::string& path) {
    auto handle = open_native(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY);
    if (!handle) return std::unexpected(handle.error());
    return File(reinterpret_cast<std::intptr_t>(handle->release()));
}

OsResult<File> File::create_truncate(const std::string& path) {
    auto handle = open_native(path, GENERIC_WRITE, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL);
    if (!handle) return std::unexpected(handle.error());
    return File(reinterpret_cast<std::intptr_t>(handle->release()));
}

OsStatus File::write_all(std::string_view bytes) {
    if (!is_open()) return failure(ERROR_INVALID_HANDLE);
    while (!bytes.empty()) {
        const DWORD chunk = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
        DWORD n = 0;
        if (!::WriteFile(native(handle_), bytes.data(), chunk, &n, nullptr)) return failure();
        // A write that takes nothing would never end the loop.
        if (n == 0) return failure(ERROR_WRITE_FAULT);
        bytes.remove_prefix(n);
    }
    return {};
}

OsStatus File::flush() {
    if (!is_open()) return failure(ERROR_INVALID_HANDLE);
    if (!::FlushFileBuffers(native(handle_))) return failure();
    return {};
}

OsStatus File::close() {
    if (is_open() && !::CloseHandle(native(std::exchange(handle_, -1)))) return failure();
    return {};
}

bool File::is_open() const { return handle_ != -1 && handle_ != 0; }

}  // namespace platform
