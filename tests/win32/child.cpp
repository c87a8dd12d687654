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
// line per run: their number, a colon, then each argument's UTF-8 bytes in
// hexadecimal, separated by commas), writes ZELVO_FAKE_POWERSHELL_OUTPUT
// to stdout and ends with ZELVO_FAKE_POWERSHELL_EXIT (0 when unset).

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

#ifdef STAND_IN_POWERSHELL

std::string variable(const wchar_t* name) {
    wchar_t buffer[32768];
    const DWORD n = ::GetEnvironmentVariableW(name, buffer, 32768);
    return n == 0 || n >= 32768 ? std::string() : utf8(std::wstring_view(buffer, n));
}

int run(const std::vector<std::string>& args) {
    const std::string log = variable(L"ZELVO_FAKE_POWERSHELL_LOG");
    if (!log.empty()) {
        std::string record = std::to_string(args.size()) + ":";
        for (std::size_t i = 0; i < args.size(); ++i) {
            if (i > 0) record += ',';
            for (const unsigned char byte : args[i]) {
                record += "0123456789abcdef"[byte >> 4];
                record += "0123456789abcdef"[byte & 15];
            }
        }
        record += '\n';
        const int size = ::MultiByteToWideChar(CP_UTF8, 0, log.data(), static_cast<int>(log.size()), nullptr, 0);
        std::wstring path(static_cast<std::size_t>(size), L'\0');
        ::MultiByteToWideChar(CP_UTF8, 0, log.data(), static_cast<int>(log.size()), path.data(), size);
        HANDLE file = ::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        DWORD n = 0;
        if (file == INVALID_HANDLE_VALUE || !::WriteFile(file, record.data(), static_cast<DWORD>(record.size()), &n, nullptr)) {
            return 91;
        }
        ::CloseHandle(file);
    }
    emit(STD_OUTPUT_HANDLE, variable(L"ZELVO_FAKE_POWERSHELL_OUTPUT"));
    const std::string code = variable(L"ZELVO_FAKE_POWERSHELL_EXIT");
    return code.empty() ? 0 : std::stoi(code);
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
