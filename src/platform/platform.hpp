#pragma once
// The operating-system facilities the program uses, behind one narrow
// interface. This header is portable; a backend folder (posix/, win32/)
// implements it and CMake picks one. Paths are UTF-8 text.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// An operating-system error: the system's code and message. Rendered as
// "<system message> (os error N)".
struct OsError {
    int code = 0;
    std::string message;

    std::string text() const;
    bool already_exists() const;  // the name is taken (EEXIST / ERROR_FILE_EXISTS)
    bool not_found() const;       // ENOENT / ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND
};

// The error of the last failed system call on this thread, or of a code.
OsError last_os_error();
OsError os_error_from_code(int code);

// The error of a call given a path, program name or argument that holds a
// NUL character. The system would take only the text before the NUL, so
// every call below that hands a text to the system refuses such a text with
// this error instead (file_type, which has no error, answers none; get_env
// answers nothing).
OsError nul_character_error();

template <class T>
using OsResult = std::expected<T, OsError>;
using OsStatus = std::expected<void, OsError>;

// ---------------------------------------------------------------- environment

// The variable's value, or nothing when it is not set. Never invents values.
std::optional<std::string> get_env(std::string_view name);

// Sets a variable of this process, seen by get_env and by children started
// afterwards, or removes it when `value` is nothing.
OsStatus set_env(std::string_view name, const std::optional<std::string>& value);

// Fallbacks used where the Windows program would use fixed folders: the
// public profile ("C:\Users\Public") and the common program files
// ("C:\Program Files\Common Files").
std::string public_folder_fallback();
std::string common_program_files_fallback();

// ---------------------------------------------------------------- paths

// The platform's path separator ('\\' on Windows, '/' here).
char path_separator();
bool is_path_separator(char c);

// Joins with the separator, adding one only where `base` does not already
// end in one. An empty base gives the component alone.
std::string join_path(std::string_view base, std::string_view component);

// The parent folder of a path, or nothing for a bare root or an empty path.
std::optional<std::string> parent_path(std::string_view path);

// The last component of a path.
std::string file_name(std::string_view path);

// ---------------------------------------------------------------- files

enum class FileType { none, file, directory, other };

// The type of what the path names, following links; none when nothing is
// there (or it cannot be examined).
FileType file_type(const std::string& path);

// One entry of a folder, examined without following links (a link is other).
struct DirectoryEntry {
    std::string name;
    FileType type = FileType::none;
    std::chrono::system_clock::time_point modified;  // last change of the content
};

// The entries of a folder ("." and ".." left out), in no particular order.
// An entry that disappears while the folder is read, or that cannot be read,
// is left out and the listing goes on.
OsResult<std::vector<DirectoryEntry>> list_directory(const std::string& path);

OsStatus create_directories(const std::string& path);
// The whole content of a regular file (links followed). Anything else (a
// folder, a pipe, a device) is refused without being opened for reading or
// waited for, and a file of more than `max_size` bytes is refused as too
// large (EFBIG / ERROR_FILE_TOO_LARGE) without being read whole. The
// program's own readers always give a bound (storage::read_program_file).
OsResult<std::string> read_file(const std::string& path,
                                std::size_t max_size = std::numeric_limits<std::size_t>::max());
OsStatus remove_file(const std::string& path);
// Removes a folder and everything in it (links are removed, not followed).
// Fails with not_found() when nothing is there.
OsStatus remove_tree(const std::string& path);
// Moves `from` over `to`, replacing a file that is there (MoveFileExW with
// MOVEFILE_REPLACE_EXISTING; rename(2) here). A read-only target (here: a
// file without any write permission) is refused, as Windows refuses it.
OsStatus replace_file(const std::string& from, const std::string& to);
// Lets the file be started as a program (a no-op on Windows).
OsStatus mark_executable(const std::string& path);
// FILE_ATTRIBUTE_TEMPORARY or FILE_ATTRIBUTE_NORMAL; no attribute to set here.
OsStatus set_temporary_attribute(const std::string& path, bool temporary);

// An open file, closed when destroyed.
class File {
public:
    File() = default;
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    // Creates a new temporary file (FILE_ATTRIBUTE_TEMPORARY on Windows) for
    // reading and writing; fails when the name is taken, never opening an
    // existing file. It may be moved or deleted while open.
    static OsResult<File> create_new(const std::string& path);
    // Creates or truncates a file for writing.
    static OsResult<File> create_truncate(const std::string& path);

    // Writes everything, continuing short writes.
    OsStatus write_all(std::string_view bytes);
    // Flushes the file's buffers to the disk (FlushFileBuffers; fsync here).
    OsStatus flush();
    // Closes the file; a failure here can be the first report of a write
    // that did not reach the disk.
    OsStatus close();
    bool is_open() const;

private:
    explicit File(std::intptr_t handle) : handle_(handle) {}
    std::intptr_t handle_ = -1;
};

// ---------------------------------------------------------------- the program

// The running executable's full path (GetModuleFileNameW; /proc/self/exe here).
OsResult<std::string> executable_path();

// The program's arguments as UTF-8, the name it was started by first, from
// main's own. On Windows `argv` holds them in the ANSI code page, which
// cannot hold every character: they are taken from the process's command
// line instead (GetCommandLineW, CommandLineToArgvW), and `argv` serves only
// when that cannot be read. Here `argv` as it is.
std::vector<std::string> program_arguments(int argc, char** argv);

// A dynamic library loaded by full path (LoadLibraryExW with its search
// flags; dlopen here). Never unloaded.
class Library {
public:
    static OsResult<Library> open(const std::string& full_path);
    void* symbol(const char* name) const;  // nullptr when missing
    bool loaded() const { return handle_ != nullptr; }

private:
    void* handle_ = nullptr;
};

// ---------------------------------------------------------------- processes

// An outside program, started directly (never through a shell), each
// argument passed as one argument. A program name without a separator is
// looked up in PATH, as Windows does; one that is not found fails with
// not_found(). Standard input is empty (the null device) unless `inherit_stdin` asks
// for this process's own, and no descriptor other than the three standard
// ones reaches the child. Every process function may be called from several
// threads at once.
struct ProcessSpec {
    std::string program;
    std::vector<std::string> args;
    std::optional<std::string> working_dir;
    bool inherit_stdin = false;
};

struct ProcessOutput {
    int exit_code = 0;
    std::string out;
    std::string err;
};

// Runs the program to its end, reading both output pipes while it runs.
OsResult<ProcessOutput> run_process(const ProcessSpec& spec);

// Runs the program to its end with standard output and error shared with
// this process (not captured); gives its exit code.
OsResult<int> run_process_inheriting_output(const ProcessSpec& spec);

// A started child with its two output pipes, for callers that wait on them
// themselves (platform/async_child.hpp). The caller owns the descriptors
// (on Windows: the process handle and the pipes' handles, opened for
// overlapped reads).
struct StartedProcess {
    std::intptr_t pid = -1;
    std::intptr_t stdout_fd = -1;
    std::intptr_t stderr_fd = -1;
};
OsResult<StartedProcess> start_process(const ProcessSpec& spec);
// Waits for the child to end and gives its exit code (a signal counts as
// 128 + the signal's number).
OsResult<int> wait_process(std::intptr_t pid);

// Starts a program and does not wait for it; its output is not captured
// (standard output and error are shared with this process). It is reaped in
// the background, so it never lingers as a zombie.
OsStatus start_detached(const ProcessSpec& spec);

}  // namespace platform
