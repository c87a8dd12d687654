// Errors, text conversion and the environment of the Win32 backend.

#include <windows.h>

#include <cstdlib>
#include <string>

#include "platform/platform.hpp"
#include "platform/win32/wide.hpp"

namespace platform {
namespace win32 {

// The empty case returns early because MultiByteToWideChar fails on a zero-length input. The first
// call below only measures; the second fills a buffer of exactly that size.
OsResult<std::wstring> widen(std::string_view text) {
    if (text.empty()) return std::wstring();
    const int size = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                           nullptr, 0);
    // MB_ERR_INVALID_CHARS makes text that is not valid UTF-8 fail here, so it is refused rather
    // than replaced.
    if (size <= 0) return failure();
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

OsResult<std::wstring> wide_path(std::string_view path) {
    // A NUL would cut the path short at the system call, so the file reached would not be the one
    // named.
    if (path.find('\0') != std::string_view::npos) return failure(ERROR_INVALID_NAME);
    return widen(path);
}

std::string narrow(std::wstring_view text) {
    if (text.empty()) return {};
    // With no flags, a lone surrogate becomes a replacement character instead of failing. When
    // conversion does fail, the result is an empty string.
    const int size =
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    if (size <= 0) return {};
    std::string bytes(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), size, nullptr, nullptr);
    return bytes;
}

}  // namespace win32

// For example, code 5 reads "Access is denied. (os error 5)".
std::string OsError::text() const { return message + " (os error " + std::to_string(code) + ")"; }

// CREATE_NEW reports ERROR_FILE_EXISTS, while CreateDirectoryW reports ERROR_ALREADY_EXISTS; both
// count.
bool OsError::already_exists() const { return code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS; }

bool OsError::not_found() const { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

OsError last_os_error() { return os_error_from_code(static_cast<int>(::GetLastError())); }

OsError os_error_from_code(int code) {
    wchar_t* buffer = nullptr;
    // FORMAT_MESSAGE_ALLOCATE_BUFFER writes a system-allocated pointer into `buffer`, hence the
    // cast of its address and the LocalFree below.
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring message;
    if (length > 0 && buffer != nullptr) message.assign(buffer, length);
    if (buffer != nullptr) ::LocalFree(buffer);
    // The system's texts end in a line break (and some in blanks).
    while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' || message.back() == L' ')) {
        message.pop_back();
    }
    // Reached when the system has no text for the code.
    if (message.empty()) return OsError{code, "Unknown error " + std::to_string(code)};
    return OsError{code, win32::narrow(message)};
}

std::optional<std::string> get_env(std::string_view name) {
    auto wide_name = win32::widen(name);
    // An empty name, or one with a NUL that c_str would cut short, is treated as unset.
    if (!wide_name || wide_name->find(L'\0') != std::wstring::npos || wide_name->empty()) return std::nullopt;
    std::wstring value(64, L'\0');
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        // A return of 0 means either unset or set to empty. Clearing the last error first lets the
        // two be told apart.
        const DWORD size = ::GetEnvironmentVariableW(wide_name->c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (size == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();  // set and empty
        }
        // When the value fits, the returned size is its length without the NUL. For a
        // 100-character value, the first call returns 101, the buffer grows to 101, and the second
        // call returns 100.
        if (size < value.size()) {
            value.resize(size);
            return win32::narrow(value);
        }
        value.resize(size);  // the size needed, the terminating NUL included
    }
}

OsStatus set_env(std::string_view name, const std::optional<std::string>& value) {
    auto wide_name = win32::widen(name);
    if (!wide_name) return std::unexpected(wide_name.error());
    std::wstring wide_value;
    if (value) {
        auto converted = win32::widen(*value);
        if (!converted) return std::unexpected(converted.error());
        wide_value = std::move(*converted);
    }
    // The C runtime keeps a copy of the environment of its own (read by
    // getenv in libraries): it is updated first, then the process's own.
    // Its copy cannot hold an empty value, which removes the variable there.
    if (::_wputenv_s(wide_name->c_str(), wide_value.c_str()) != 0) return win32::failure(ERROR_INVALID_PARAMETER);
    // Passing a null pointer removes the variable. An empty string keeps it set but empty.
    if (!::SetEnvironmentVariableW(wide_name->c_str(), value ? wide_value.c_str() : nullptr)) {
        return win32::failure();
    }
    return {};
}

// A fixed path, returned without consulting the system.
std::string public_folder_fallback() { return "C:\\Users\\Public"; }

std::string common_program_files_fallback() { return "C:\\Program Files\\Common Files"; }

}  // namespace platform
