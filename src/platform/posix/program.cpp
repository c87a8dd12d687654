// The running program and dynamic libraries in the POSIX backend.

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/nul_check.hpp"
#include "platform/platform.hpp"

namespace platform {

OsResult<std::string> executable_path() {
    std::string buffer(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return std::unexpected(last_os_error());
        if (static_cast<std::size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(n));
            return buffer;
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::vector<std::string> program_arguments(int argc, char** argv) { return {argv, argv + argc}; }

OsResult<Library> Library::open(const std::string& full_path) {
    if (detail::holds_nul(full_path)) return detail::refuse_nul();
    // Only a full path is accepted, so that no search order can pick another
    // library of the same name.
    if (full_path.empty() || !is_path_separator(full_path.front())) {
        return std::unexpected(os_error_from_code(EINVAL));
    }
    Library library;
    library.handle_ = ::dlopen(full_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library.handle_ != nullptr) return library;

    // dlopen tells no error code; a missing file gets its own, anything else
    // is a file that is not a loadable library.
    const char* reason = ::dlerror();
    struct stat info {};
    if (::stat(full_path.c_str(), &info) != 0) return std::unexpected(last_os_error());
    return std::unexpected(OsError{ENOEXEC, reason != nullptr ? reason : os_error_from_code(ENOEXEC).message});
}

void* Library::symbol(const char* name) const {
    if (handle_ == nullptr) return nullptr;
    return ::dlsym(handle_, name);
}

}  // namespace platform
