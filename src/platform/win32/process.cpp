// Child processes of the Win32 backend: CreateProcessW with the program's
// full path and a command line quoted by the standard rules, never through a
// shell. Only the three standard handles are inherited (a handle list), so
// pipes made at the same time for another child on another thread do not
// reach this one. No creation flag hides a window or detaches the child.

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/platform.hpp"
#include "platform/win32/command_line.hpp"
#include "platform/win32/wide.hpp"

namespace platform {

using win32::failure;
using win32::Handle;

namespace {

bool has_extension(std::string_view name) {
    const std::string base = file_name(name);
    return base.find('.') != std::string::npos;
}

// A name without a separator is looked up in the folders of PATH, as is and,
// without an extension, with ".exe" (the current folder is not searched).
OsResult<std::string> resolve_program(const std::string& program) {
    if (program.empty()) return failure(ERROR_FILE_NOT_FOUND);
    if (auto checked = win32::wide_path(program); !checked) return std::unexpected(checked.error());
    if (program.find_first_of("\\/:") != std::string::npos) return program;
    std::vector<std::string> names{program};
    if (!has_extension(program)) names.insert(names.begin(), program + ".exe");
    const std::string folders = get_env("PATH").value_or("");
    std::size_t start = 0;
    while (start <= folders.size()) {
        std::size_t end = folders.find(';', start);
        if (end == std::string::npos) end = folders.size();
        std::string_view folder = std::string_view(folders).substr(start, end - start);
        // A folder may be written in double quotes.
        if (folder.size() >= 2 && folder.front() == '"' && folder.back() == '"') folder = folder.substr(1, folder.size() - 2);
        if (!folder.empty()) {
            for (const auto& name : names) {
                std::string candidate = join_path(folder, name);
                if (file_type(candidate) == FileType::file) return candidate;
            }
        }
        start = end + 1;
    }
    return failure(ERROR_FILE_NOT_FOUND);
}

SECURITY_ATTRIBUTES inheritable() { return SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE}; }

struct Pipe {
    Handle read;   // ours
    Handle write;  // the child's, inheritable
};

// A one-way pipe; our end is opened for overlapped reads when asked (for a
// completion port), which anonymous pipes cannot do.
OsResult<Pipe> make_pipe(bool overlapped) {
    if (!overlapped) {
        HANDLE read = nullptr;
        HANDLE write = nullptr;
        SECURITY_ATTRIBUTES attributes = inheritable();
        if (!::CreatePipe(&read, &write, &attributes, 64 * 1024)) return failure();
        Pipe pipe{Handle(read), Handle(write)};
        if (!::SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0)) return failure();
        return pipe;
    }
    static std::atomic<unsigned long> counter{0};
    const std::wstring name = L"\\\\.\\pipe\\zelvo-child-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                              std::to_wstring(counter.fetch_add(1));
    Pipe pipe;
    const DWORD mode = PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE | (overlapped ? FILE_FLAG_OVERLAPPED : 0);
    pipe.read = Handle(::CreateNamedPipeW(name.c_str(), mode, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1,
                                          64 * 1024, 64 * 1024, 0, nullptr));
    if (!pipe.read.valid()) return failure();
    SECURITY_ATTRIBUTES attributes = inheritable();
    pipe.write = Handle(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &attributes, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!pipe.write.valid()) return failure();
    return pipe;
}

// An inheritable copy of one of this process's standard handles; none when
// it has none.
Handle inherited_standard_handle(DWORD which) {
    HANDLE own = ::GetStdHandle(which);
    if (own == nullptr || own == INVALID_HANDLE_VALUE) return Handle();
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
        return Handle();
    }
    return Handle(copy);
}

OsResult<Handle> null_input() {
    SECURITY_ATTRIBUTES attributes = inheritable();
    Handle input(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &attributes, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!input.valid()) return failure();
    return input;
}

// The list of handles the child may inherit, for STARTUPINFOEXW.
class HandleList {
public:
    explicit HandleList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {}
    ~HandleList() {
        if (initialised_) ::DeleteProcThreadAttributeList(list());
    }
    HandleList(const HandleList&) = delete;
    HandleList& operator=(const HandleList&) = delete;

    OsResult<LPPROC_THREAD_ATTRIBUTE_LIST> attributes() {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        if (!::InitializeProcThreadAttributeList(list(), 1, 0, &size)) return failure();
        initialised_ = true;
        if (!::UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                         handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
            return failure();
        }
        return list();
    }

private:
    LPPROC_THREAD_ATTRIBUTE_LIST list() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data()); }
    std::vector<HANDLE> handles_;
    std::vector<unsigned char> storage_;
    bool initialised_ = false;
};

// Starts the program with standard input from the null device (or this
// process's own, when `inherit_stdin` asks) and standard output and error on
// the given handles (none: this process's own). Gives the process handle.
OsResult<Handle> spawn(const ProcessSpec& spec, HANDLE out, HANDLE err) {
    auto program = resolve_program(spec.program);
    if (!program) return std::unexpected(program.error());
    auto application = win32::wide_path(*program);
    if (!application) return std::unexpected(application.error());
    for (const auto& arg : spec.args) {
        if (arg.find('\0') != std::string::npos) return failure(ERROR_INVALID_PARAMETER);
    }
    auto line = win32::widen(win32::command_line(spec.program, spec.args));
    if (!line) return std::unexpected(line.error());
    std::optional<std::wstring> folder;
    if (spec.working_dir) {
        auto wide = win32::wide_path(*spec.working_dir);
        if (!wide) return std::unexpected(wide.error());
        folder = std::move(*wide);
    }

    Handle input;
    if (spec.inherit_stdin) {
        input = inherited_standard_handle(STD_INPUT_HANDLE);
    } else {
        auto null = null_input();
        if (!null) return std::unexpected(null.error());
        input = std::move(*null);
    }
    Handle own_out;
    Handle own_err;
    if (out == nullptr) {
        own_out = inherited_standard_handle(STD_OUTPUT_HANDLE);
        out = own_out.get();
    }
    if (err == nullptr) {
        own_err = inherited_standard_handle(STD_ERROR_HANDLE);
        err = own_err.get();
    }

    std::vector<HANDLE> handles;
    for (HANDLE handle : {input.get(), out, err}) {
        if (handle != nullptr && std::find(handles.begin(), handles.end(), handle) == handles.end()) {
            handles.push_back(handle);
        }
    }
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input.get();
    startup.StartupInfo.hStdOutput = out;
    startup.StartupInfo.hStdError = err;
    HandleList list(handles);
    DWORD flags = 0;
    if (!handles.empty()) {
        auto attributes = list.attributes();
        if (!attributes) return std::unexpected(attributes.error());
        startup.lpAttributeList = *attributes;
        flags |= EXTENDED_STARTUPINFO_PRESENT;
    }

    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(application->c_str(), line->data(), nullptr, nullptr, handles.empty() ? FALSE : TRUE, flags,
                          nullptr, folder ? folder->c_str() : nullptr, &startup.StartupInfo, &info)) {
        return failure();
    }
    ::CloseHandle(info.hThread);
    return Handle(info.hProcess);
}

OsResult<int> wait_for(HANDLE process) {
    if (::WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0) return failure();
    DWORD code = 0;
    if (!::GetExitCodeProcess(process, &code)) return failure();
    return static_cast<int>(code);
}

// Reads a pipe to its end (the child, and every copy of its end, closed).
OsStatus read_to_end(HANDLE pipe, std::string& text) {
    char buffer[64 * 1024];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(pipe, buffer, sizeof buffer, &n, nullptr)) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED) return {};
            return failure(error);
        }
        text.append(buffer, n);
    }
}

// A child started with both output streams on pipes of their own. When it
// has started, only the child holds the pipes' writing ends, so that reads
// end with it.
struct Captured {
    Handle process;
    Pipe out;
    Pipe err;
};

OsResult<Captured> spawn_captured(const ProcessSpec& spec, bool overlapped) {
    auto out_pipe = make_pipe(overlapped);
    if (!out_pipe) return std::unexpected(out_pipe.error());
    auto err_pipe = make_pipe(overlapped);
    if (!err_pipe) return std::unexpected(err_pipe.error());
    auto process = spawn(spec, out_pipe->write.get(), err_pipe->write.get());
    if (!process) return std::unexpected(process.error());
    out_pipe->write.reset();
    err_pipe->write.reset();
    return Captured{std::move(*process), std::move(*out_pipe), std::move(*err_pipe)};
}

}  // namespace

OsResult<StartedProcess> start_process(const ProcessSpec& spec) {
    auto child = spawn_captured(spec, true);
    if (!child) return std::unexpected(child.error());
    return StartedProcess{reinterpret_cast<std::intptr_t>(child->process.release()),
                          reinterpret_cast<std::intptr_t>(child->out.read.release()),
                          reinterpret_cast<std::intptr_t>(child->err.read.release())};
}

OsResult<int> wait_process(std::intptr_t pid) {
    Handle process(reinterpret_cast<HANDLE>(pid));
    return wait_for(process.get());
}

OsResult<ProcessOutput> run_process(const ProcessSpec& spec) {
    auto child = spawn_captured(spec, false);
    if (!child) return std::unexpected(child.error());

    // Both pipes are read at once, so that a child filling one while we
    // wait on the other cannot block.
    ProcessOutput output;
    OsStatus err_read;
    std::thread err_reader([&] { err_read = read_to_end(child->err.read.get(), output.err); });
    const OsStatus out_read = read_to_end(child->out.read.get(), output.out);
    err_reader.join();
    auto exit_code = wait_for(child->process.get());
    if (!out_read) return std::unexpected(out_read.error());
    if (!err_read) return std::unexpected(err_read.error());
    if (!exit_code) return std::unexpected(exit_code.error());
    output.exit_code = *exit_code;
    return output;
}

OsResult<int> run_process_inheriting_output(const ProcessSpec& spec) {
    auto process = spawn(spec, nullptr, nullptr);
    if (!process) return std::unexpected(process.error());
    return wait_for(process->get());
}

OsStatus start_detached(const ProcessSpec& spec) {
    // Closing the process handle leaves nothing behind on Windows.
    auto process = spawn(spec, nullptr, nullptr);
    if (!process) return std::unexpected(process.error());
    return {};
}

}  // namespace platform
