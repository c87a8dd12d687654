// Files and folders of the POSIX backend.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/platform.hpp"

namespace platform {
namespace {

std::unexpected<OsError> failure() { return std::unexpected(last_os_error()); }

int descriptor(std::intptr_t handle) { return static_cast<int>(handle); }

}  // namespace

FileType file_type(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return FileType::none;
    if (S_ISREG(info.st_mode)) return FileType::file;
    if (S_ISDIR(info.st_mode)) return FileType::directory;
    return FileType::other;
}

OsStatus create_directories(const std::string& path) {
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

OsResult<std::string> read_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return failure();
    std::string content;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            content.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            const OsError error = last_os_error();
            ::close(fd);
            return std::unexpected(error);
        }
    }
    ::close(fd);
    return content;
}

OsStatus remove_file(const std::string& path) {
    if (::unlink(path.c_str()) != 0) return failure();
    return {};
}

OsStatus remove_tree(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return failure();
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) return std::unexpected(os_error_from_code(ec.value()));
    return {};
}

OsStatus replace_file(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return failure();
    return {};
}

OsStatus mark_executable(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return failure();
    // Whoever may read the file may also run it.
    const mode_t mode = info.st_mode | ((info.st_mode & 0444) >> 2);
    if (::chmod(path.c_str(), mode & 07777) != 0) return failure();
    return {};
}

OsStatus set_temporary_attribute(const std::string&, bool) { return {}; }

// ---------------------------------------------------------------- File

OsResult<File> File::create_new(const std::string& path) {
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0) return failure();
    return File(fd);
}

OsResult<File> File::create_truncate(const std::string& path) {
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

void File::close() {
    // close(2) is not retried on EINTR: on Linux the descriptor is gone either way.
    if (is_open()) ::close(descriptor(std::exchange(handle_, -1)));
}

bool File::is_open() const { return handle_ >= 0; }

}  // namespace platform
