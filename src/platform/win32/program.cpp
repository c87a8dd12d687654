// The running program and dynamic libraries in the Win32 backend.

#include <windows.h>
#include <shellapi.h>

#include "platform/platform.hpp"
#include "platform/win32/wide.hpp"

namespace platform {

OsResult<std::string> executable_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return win32::failure();
        // A result that fills the buffer may be cut short (and, on older
        // systems, is not terminated): try again with more room.
        if (n < buffer.size()) {
            buffer.resize(n);
            return win32::narrow(buffer);
        }
        if (buffer.size() >= 32768) return win32::failure(ERROR_INSUFFICIENT_BUFFER);
        buffer.resize(buffer.size() * 2);
    }
}

std::vector<std::string> program_arguments(int argc, char** argv) {
    int count = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::vector<std::string> args;
    if (wide == nullptr) {
        args.assign(argv, argv + argc);
        return args;
    }
    for (int i = 0; i < count; ++i) args.push_back(win32::narrow(wide[i]));
    ::LocalFree(wide);
    return args;
}

OsResult<Library> Library::open(const std::string& full_path) {
    const auto wide = win32::wide_path(full_path);
    if (!wide) return std::unexpected(wide.error());
    // Its own dependencies are searched in its folder and the system folder
    // only, never in the current folder or PATH.
    constexpr DWORD search = LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;
    static_assert(search == 0x900);
    Library library;
    library.handle_ = reinterpret_cast<void*>(::LoadLibraryExW(wide->c_str(), nullptr, search));
    if (library.handle_ == nullptr) return win32::failure();
    return library;
}

void* Library::symbol(const char* name) const {
    if (handle_ == nullptr) return nullptr;
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle_), name));
}

}  // namespace platform
