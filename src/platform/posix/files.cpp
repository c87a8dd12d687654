// Files and folders of the POSIX backend.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/nul_check.hpp"
#include "platform/platform.hpp"

namespace platform {
namespace {

std::unexpected<OsError> failure() { return std::unexpected(last_os_error()); }

std::unexpected<OsError> error_code(int code) { return std::unexpected(os_error_from_code(code)); }

// A folder is refused with EISDIR, any other kind of file that is not a
// regular one with EINVAL, a file larger than `max_size` with EFBIG.
OsStatus regular_file_of_size(const struct stat& info, std::size_t max_size) {
    if (S_ISDIR(info.st_mode)) return error_code(EISDIR);
    if (!S_ISREG(info.st_mode)) return error_code(EINVAL);
    if (info.st_size < 0 || static_cast<std::uintmax_t>(info.st_size) > max_size) return error_code(EFBIG);
    return {};
}

int descriptor(std::intptr_t handle) { return static_cast<int>(handle); }

}  // namespace

FileType file_type(const std::string& path) {
    if (detail::holds_nul(path)) return FileType::none;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return FileType::none;
    if (S_ISREG(info.st_mode)) return FileType::file;
    if (S_ISDIR(info.st_mode)) return FileType::directory;
    return FileType::other;
}

OsResult<std::vector<DirectoryEntry>> list_directory(const std::string& path) {
    if (detail::holds_nul(path)) return detail::refuse_nul();
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return failure();
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        const OsError error = last_os_error();
        ::close(fd);
        return std::unexpected(error);
    }
    std::vector<DirectoryEntry> entries;
    // A failed read skips one entry; a folder whose reads keep failing
    // gives what was read by then.
    constexpr int failures_in_a_row_allowed = 16;
    int failures_in_a_row = 0;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            if (errno == 0 || ++failures_in_a_row > failures_in_a_row_allowed) break;
            continue;
        }
        failures_in_a_row = 0;
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat info {};
        if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const FileType type = S_ISREG(info.st_mode)   ? FileType::file
                              : S_ISDIR(info.st_mode) ? FileType::directory
                                                      : FileType::other;
        const auto modified = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
        entries.push_back(DirectoryEntry{std::string(name), type, modified});
    }
    ::closedir(dir);
    return entries;
}

OsStatus create_directories(const std::string& path) {
    if (detail::holds_nul(path)) return detail::refuse_nul();
    // An empty path is the current folder, which exists.
    if (path.empty()) return {};
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    const int error = errno;
    if (error == EEXIST && file_type(path) == FileType::directory) return {};
    if (error != ENOENT) return std::unexpected(os_error_from_code(error));

    const auto parent = parent_path(path);
    if (!parent) return std::unexpected(os_error_from_code(error));
    if (auto made = create_directories(*parent); !made) return made;
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    // Another process may have made it in the meantime.
    if (errno == EEXIST && file_type(path) == FileType::directory) return {};
    return failure();
}

OsResult<std::string> read_file(const std::string& path, std::size_t max_size) {
    if (detail::holds_nul(path)) return detail::refuse_nul();
    // Only a regular file is opened: opening a pipe would wait for a writer,
    // and a device may never end (or may act on being opened).
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return failure();
    if (const OsStatus regular = regular_file_of_size(info, max_size); !regular) {
        return std::unexpected(regular.error());
    }
    // Without blocking, in case something else took the name in the meantime.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return failure();
    const auto read_all = [&]() -> OsResult<std::string> {
        if (::fstat(fd, &info) != 0) return failure();
        if (const OsStatus regular = regular_file_of_size(info, max_size); !regular) {
            return std::unexpected(regular.error());
        }
        std::string content;
        content.reserve(static_cast<std::size_t>(info.st_size));
        char buffer[64 * 1024];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) {
                // The file may have grown since it was examined.
                if (static_cast<std::size_t>(n) > max_size - content.size()) return error_code(EFBIG);
                content.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0) {
                return content;
            } else if (errno != EINTR) {
                return failure();
            }
        }
    };
    auto content = read_all();
    ::close(fd);
    return content;
}

OsStatus remove_file(const std::string& path) {
    if (detail::holds_nul(path)) return detail::refuse_nul();
    if (::unlink(path.c_str()) != 0) return failure();
    return {};
}

OsStatus remove_tree(const std::string& path) {
    if (detail::holds_nul(path)) return detail::refuse_nul();
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return failure();
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) return std::unexpected(os_error_from_code(ec.value()));
    return {};
}

OsStatus replace_file(const std::string& from, const std::string& to) {
    if (detail::any_holds_nul(from, to)) return detail::refuse_nul();
    // Windows refuses to move over a read-only file; a file that nobody may
    // write is the read-only file here, and is refused the same way.
    struct stat target {};
    if (::lstat(to.c_str(), &target) == 0 && S_ISREG(target.st_mode) && (target.st_mode & 0222) == 0) {
        return std::unexpected(os_error_from_code(EACCES));
    }
    if (::rename(from.c_str(), to.c_str()) != 0) return failure();
    return {};
}

OsStatus mark_executable(const std::string& path) {
    if (detail::holds_nul(path)) return detail::refuse_nul();
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return failure();
    // Whoever may read the file may also run it.
    const mode_t mode = info.st_mode | ((info.st_mode & 0444) >> 2);
    if (::chmod(path.c_str(), mode & 07777) != 0) return failure();
    return {};
}

OsStatus set_temporary_attribute(const std::string& path, bool) {
    if (detail::holds_nul(path)) return detail::refuse_nul();
    return {};
}

// ---------------------------------------------------------------- File

OsResult<File> File::create_new(const std::string& path) {
    if (detail::holds_nul(path)) return detail::refuse_nul();
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0) return failure();
    return File(fd);
}

OsResult<File> File::create_truncate(const std::string& path) {
    if (detail::holds_nul(path)) return detail::refuse_nul();
    const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) return failure();
    return File(fd);
}

OsStatus File::write_all(std::string_view bytes) {
    if (!is_open()) return std::unexpected(os_error_from_code(EBADF));
    while (!bytes.empty()) {
        const ssize_t n = ::write(descriptor(handle_), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return failure();
        }
        // A write that takes nothing would never end the loop.
        if (n == 0) return std::unexpected(os_error_from_code(EIO));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

OsStatus File::flush() {
    if (!is_open()) return std::unexpected(os_error_from_code(EBADF));
    while (::fsync(descriptor(handle_)) != 0) {
        if (errno != EINTR) return failure();
    }
    return {};
}

OsStatus File::close() {
    // close(2) is not retried on EINTR: on Linux the descriptor is gone either way.
    if (is_open() && ::close(descriptor(std::exchange(handle_, -1))) != 0) return failure();
    return {};
}

bool File::is_open() const { return handle_ >= 0; }

}  // namespace platform
