// The outside program of the Windows process tests. It reads its own command
// line as Windows programs do (CommandLineToArgvW) and writes raw bytes
// through the standard handles (no text-mode translation).
//   win32_child args A B ...      writes each argument (UTF-8) and a NUL to stdout
//   win32_child flood BYTES       writes BYTES bytes to stdout and to stderr,
//                                 alternating between them in small pieces
//   win32_child exit CODE [TEXT]  writes TEXT to stderr, ends with CODE
//   win32_child stdin             writes what arrives on stdin to stdout, or
//                                 "no input" when it has no standard input
//   win32_child cwd               writes its working folder
//
// Built a second time as the stand-in "powershell.exe" (STAND_IN_POWERSHELL):
// it appends its arguments to the file named by ZELVO_FAKE_POWERSHELL_LOG (one
// record per run: their number, a colon, then each argument's UTF-8 bytes in
// hexadecimal, separated by commas, and a line break), writes
// ZELVO_FAKE_POWERSHELL_OUTPUT to stdout and ends with
// ZELVO_FAKE_POWERSHELL_EXIT (0 when unset).
//
// Built a third time as the stand-in uninstaller (STAND_IN_UNINSTALLER): it
// appends to the file named by ZELVO_FAKE_UNINSTALLER_LOG one record of its
// process id, its own file name and its arguments, then waits until the file
// named by ZELVO_FAKE_UNINSTALLER_RELEASE exists and ends with 0; after a
// minute without it, it gives up and ends with 1.

#include <windows.h>
#include <shellapi.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

std::string utf8(std::wstring_view text) {
    if (text.empty()) return {};
    const int size =
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
    return out;
}

void emit(DWORD which, std::string_view bytes) {
    HANDLE handle = ::GetStdHandle(which);
    while (!bytes.empty()) {
        DWORD n = 0;
        if (!::WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr) || n == 0) {
            ::ExitProcess(90);
        }
        bytes.remove_prefix(n);
    }
}

std::vector<std::string> arguments() {
    int count = 0;
    wchar_t** list = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::vector<std::string> args;
    for (int i = 1; i < count; ++i) args.push_back(utf8(list[i]));
    ::LocalFree(list);
    return args;
}

#if defined(STAND_IN_POWERSHELL) || defined(STAND_IN_UNINSTALLER)

std::wstring wide_variable(const wchar_t* name) {
    wchar_t buffer[32768];
    const DWORD n = ::GetEnvironmentVariableW(name, buffer, 32768);
    return n == 0 || n >= 32768 ? std::wstring() : std::wstring(buffer, n);
}

// Appends one record of the items to the log named by the variable; nothing
// when it is unset.
bool append_record(const wchar_t* log_variable, const std::vector<std::string>& items) {
    const std::wstring log = wide_variable(log_variable);
    if (log.empty()) return true;
    std::string record = std::to_string(items.size()) + ":";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) record += ',';
        for (const unsigned char byte : items[i]) {
            record += "0123456789abcdef"[byte >> 4];
            record += "0123456789abcdef"[byte & 15];
        }
    }
    record += '\n';
    HANDLE file = ::CreateFileW(log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD n = 0;
    const bool written = ::WriteFile(file, record.data(), static_cast<DWORD>(record.size()), &n, nullptr);
    ::CloseHandle(file);
    return written;
}

#endif

#if defined(STAND_IN_POWERSHELL)

std::string variable(const wchar_t* name) { return utf8(wide_variable(name)); }

int run(const std::vector<std::string>& args) {
    if (!append_record(L"ZELVO_FAKE_POWERSHELL_LOG", args)) return 91;
    emit(STD_OUTPUT_HANDLE, variable(L"ZELVO_FAKE_POWERSHELL_OUTPUT"));
    const std::string code = variable(L"ZELVO_FAKE_POWERSHELL_EXIT");
    return code.empty() ? 0 : std::stoi(code);
}

#elif defined(STAND_IN_UNINSTALLER)

int run(const std::vector<std::string>& args) {
    wchar_t own[MAX_PATH * 4];
    const std::wstring_view path(own, ::GetModuleFileNameW(nullptr, own, MAX_PATH * 4));
    std::vector<std::string> record{std::to_string(::GetCurrentProcessId()),
                                    utf8(path.substr(path.find_last_of(L"\\/") + 1))};
    record.insert(record.end(), args.begin(), args.end());
    if (!append_record(L"ZELVO_FAKE_UNINSTALLER_LOG", record)) return 91;
    const std::wstring release = wide_variable(L"ZELVO_FAKE_UNINSTALLER_RELEASE");
    for (int i = 0; i < 1200; ++i) {
        if (::GetFileAttributesW(release.c_str()) != INVALID_FILE_ATTRIBUTES) return 0;
        ::Sleep(50);
    }
    emit(STD_ERROR_HANDLE, "The stand-in uninstaller was not released.\n");
    return 1;
}

#else

// A byte pattern that tells the streams and positions apart.
std::string pattern(std::size_t size, char stream) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + static_cast<std::size_t>(stream)) % 251);
    return bytes;
}

int run(const std::vector<std::string>& args) {
    const std::string mode = args.empty() ? "" : args[0];
    if (mode == "args") {
        for (std::size_t i = 1; i < args.size(); ++i) emit(STD_OUTPUT_HANDLE, args[i] + '\0');
        return 0;
    }
    if (mode == "flood" && args.size() == 2) {
        const std::size_t total = std::stoul(args[1]);
        const std::string out = pattern(total, 1);
        const std::string err = pattern(total, 2);
        constexpr std::size_t piece = 4096;
        for (std::size_t at = 0; at < total; at += piece) {
            emit(STD_OUTPUT_HANDLE, std::string_view(out).substr(at, piece));
            emit(STD_ERROR_HANDLE, std::string_view(err).substr(at, piece));
        }
        return 0;
    }
    if (mode == "exit" && args.size() >= 2) {
        if (args.size() > 2) emit(STD_ERROR_HANDLE, args[2]);
        return std::stoi(args[1]);
    }
    if (mode == "stdin") {
        HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
        if (input == nullptr || input == INVALID_HANDLE_VALUE) {
            emit(STD_OUTPUT_HANDLE, "no input");
            return 0;
        }
        char buffer[4096];
        DWORD n = 0;
        while (::ReadFile(input, buffer, sizeof buffer, &n, nullptr) && n > 0) {
            emit(STD_OUTPUT_HANDLE, std::string_view(buffer, n));
        }
        return 0;
    }
    if (mode == "cwd") {
        wchar_t buffer[MAX_PATH * 4];
        const DWORD n = ::GetCurrentDirectoryW(MAX_PATH * 4, buffer);
        emit(STD_OUTPUT_HANDLE, utf8(std::wstring_view(buffer, n)));
        return 0;
    }
    emit(STD_ERROR_HANDLE, "unknown mode");
    return 99;
}

#endif

}  // namespace

int main() { return run(arguments()); }
