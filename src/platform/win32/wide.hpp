#pragma once
// UTF-8 text to and from the UTF-16 that the Windows API takes, for the
// Win32 backend only.

#include <windows.h>

#include <string>
#include <string_view>

#include "platform/platform.hpp"

namespace platform::win32 {

// UTF-16 of a UTF-8 text; text that is not UTF-8 is an error.
OsResult<std::wstring> widen(std::string_view text);

// UTF-16 of a path for a system call. A path holding a NUL is refused:
// the call would otherwise act on the shorter path before it.
OsResult<std::wstring> wide_path(std::string_view path);

// UTF-8 of UTF-16 text; an unpaired surrogate becomes U+FFFD.
std::string narrow(std::wstring_view text);

inline std::unexpected<OsError> failure() { return std::unexpected(last_os_error()); }
inline std::unexpected<OsError> failure(DWORD code) {
    return std::unexpected(os_error_from_code(static_cast<int>(code)));
}

// A handle closed when it goes out of scope.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE handle) : handle_(handle) {}
    Handle(Handle&& other) noexcept : handle_(other.release()) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = other.release();
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }

    HANDLE get() const { return handle_; }
    bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    HANDLE release() {
        HANDLE handle = handle_;
        handle_ = nullptr;
        return handle;
    }
    void reset() {
        if (valid()) ::CloseHandle(handle_);
        handle_ = nullptr;
    }

private:
    HANDLE handle_ = nullptr;
};

}  // namespace platform::win32
