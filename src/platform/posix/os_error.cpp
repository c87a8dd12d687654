// Errors and environment of the POSIX backend.

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/platform.hpp"

namespace platform {

std::string OsError::text() const { return message + " (os error " + std::to_string(code) + ")"; }

bool OsError::already_exists() const { return code == EEXIST; }

bool OsError::not_found() const { return code == ENOENT; }

OsError last_os_error() { return os_error_from_code(errno); }

OsError os_error_from_code(int code) {
    char buffer[256];
    // The GNU form: the result may point to a static text instead of the buffer.
    const char* message = strerror_r(code, buffer, sizeof buffer);
    return OsError{code, message};
}

std::optional<std::string> get_env(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

OsStatus set_env(std::string_view name, const std::optional<std::string>& value) {
    const std::string key(name);
    const int rc = value ? ::setenv(key.c_str(), value->c_str(), 1) : ::unsetenv(key.c_str());
    if (rc != 0) return std::unexpected(last_os_error());
    return {};
}

std::string public_folder_fallback() { return "/home/Public"; }

std::string common_program_files_fallback() { return "/usr/local/lib"; }

}  // namespace platform
