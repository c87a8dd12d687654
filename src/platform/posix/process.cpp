// Child processes of the POSIX backend: started with posix_spawn, never
// through a shell, with every descriptor but the three standard ones closed in
// the child. Every function here may be called from several threads at once.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/nul_check.hpp"
#include "platform/platform.hpp"

extern char** environ;

namespace platform {
namespace {

std::unexpected<OsError> error_code(int code) { return std::unexpected(os_error_from_code(code)); }

// A descriptor closed when it goes out of scope.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&&) = delete;
    ~Descriptor() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    }

private:
    int fd_ = -1;
};

struct Pipe {
    Descriptor read;
    Descriptor write;
};

OsResult<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_os_error());
    return Pipe{Descriptor(fds[0]), Descriptor(fds[1])};
}

// The folders searched for a program named without a folder: PATH, or the
// system's default search path when PATH is not set.
std::string search_path() {
    if (auto path = get_env("PATH")) return *path;
    const std::size_t size = ::confstr(_CS_PATH, nullptr, 0);
    std::string fallback(size, '\0');
    if (size > 0) {
        ::confstr(_CS_PATH, fallback.data(), size);
        fallback.resize(size - 1);
    }
    return fallback;
}

// A name without a separator is looked up in the search path. Empty entries,
// which would mean the current folder, are skipped.
OsResult<std::string> resolve_program(const std::string& program) {
    if (program.empty()) return error_code(ENOENT);
    if (program.find(path_separator()) != std::string::npos) return program;
    const std::string folders = search_path();
    std::size_t start = 0;
    while (start <= folders.size()) {
        std::size_t end = folders.find(':', start);
        if (end == std::string::npos) end = folders.size();
        if (end > start) {
            std::string candidate = join_path(std::string_view(folders).substr(start, end - start), program);
            if (file_type(candidate) == FileType::file && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        start = end + 1;
    }
    return error_code(ENOENT);
}

class SpawnSetup {
public:
    SpawnSetup() {
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

// Starts the program with standard input from the null device (or this
// process's own, when `inherit_stdin` asks) and standard output and error on the
// given descriptors (-1: inherited).
OsResult<pid_t> spawn(const ProcessSpec& spec, int out_fd, int err_fd) {
    if (detail::spec_holds_nul(spec)) return detail::refuse_nul();
    auto program = resolve_program(spec.program);
    if (!program) return std::unexpected(program.error());

    SpawnSetup setup;
    int rc = spec.inherit_stdin
                 ? 0
                 : ::posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (rc == 0 && out_fd >= 0) rc = ::posix_spawn_file_actions_adddup2(&setup.actions, out_fd, STDOUT_FILENO);
    if (rc == 0 && err_fd >= 0) rc = ::posix_spawn_file_actions_adddup2(&setup.actions, err_fd, STDERR_FILENO);
    // Descriptors that some library opened without close-on-exec must not
    // reach the child either.
    if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
    if (rc == 0 && spec.working_dir) {
        rc = ::posix_spawn_file_actions_addchdir_np(&setup.actions, spec.working_dir->c_str());
    }
    if (rc != 0) return error_code(rc);

    // The child starts with no blocked signals and every handler at its
    // default, whatever this process ignores or blocks.
    sigset_t signals;
    sigemptyset(&signals);
    ::posix_spawnattr_setsigmask(&setup.attributes, &signals);
    sigfillset(&signals);
    ::posix_spawnattr_setsigdefault(&setup.attributes, &signals);
    ::posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    argv.reserve(spec.args.size() + 2);
    argv.push_back(const_cast<char*>(spec.program.c_str()));
    for (const auto& arg : spec.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    rc = ::posix_spawn(&pid, program->c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
    if (rc != 0) return error_code(rc);
    return pid;
}

// Reads both pipes to their ends at the same time, so that a child filling
// one pipe while we wait on the other cannot block.
OsStatus drain(Descriptor& out_fd, Descriptor& err_fd, std::string& out, std::string& err) {
    std::array<char, 64 * 1024> buffer{};
    while (out_fd.get() >= 0 || err_fd.get() >= 0) {
        std::array<pollfd, 2> fds{{{out_fd.get(), POLLIN, 0}, {err_fd.get(), POLLIN, 0}}};
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_os_error());
        }
        const std::array<std::pair<Descriptor*, std::string*>, 2> streams{{{&out_fd, &out}, {&err_fd, &err}}};
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
            if (n > 0) {
                streams[i].second->append(buffer.data(), static_cast<std::size_t>(n));
            } else if (n == 0) {
                streams[i].first->reset();
            } else if (errno != EINTR && errno != EAGAIN) {
                return std::unexpected(last_os_error());
            }
        }
    }
    return {};
}

}  // namespace

OsResult<StartedProcess> start_process(const ProcessSpec& spec) {
    auto out_pipe = make_pipe();
    if (!out_pipe) return std::unexpected(out_pipe.error());
    auto err_pipe = make_pipe();
    if (!err_pipe) return std::unexpected(err_pipe.error());

    auto pid = spawn(spec, out_pipe->write.get(), err_pipe->write.get());
    if (!pid) return std::unexpected(pid.error());
    return StartedProcess{*pid, out_pipe->read.release(), err_pipe->read.release()};
}

OsResult<int> wait_process(std::intptr_t pid) {
    int status = 0;
    while (::waitpid(static_cast<pid_t>(pid), &status, 0) < 0) {
        if (errno != EINTR) return std::unexpected(last_os_error());
    }
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

OsResult<ProcessOutput> run_process(const ProcessSpec& spec) {
    auto started = start_process(spec);
    if (!started) return std::unexpected(started.error());
    Descriptor out_fd(started->stdout_fd);
    Descriptor err_fd(started->stderr_fd);

    ProcessOutput output;
    const OsStatus drained = drain(out_fd, err_fd, output.out, output.err);
    // Closing our ends lets a child still writing end instead of blocking;
    // it is reaped in every case.
    out_fd.reset();
    err_fd.reset();
    auto exit_code = wait_process(started->pid);
    if (!drained) return std::unexpected(drained.error());
    if (!exit_code) return std::unexpected(exit_code.error());
    output.exit_code = *exit_code;
    return output;
}

OsResult<int> run_process_inheriting_output(const ProcessSpec& spec) {
    auto pid = spawn(spec, -1, -1);
    if (!pid) return std::unexpected(pid.error());
    return wait_process(*pid);
}

OsStatus start_detached(const ProcessSpec& spec) {
    auto pid = spawn(spec, -1, -1);
    if (!pid) return std::unexpected(pid.error());
    // Nobody waits for a detached child; a thread of its own reaps it so that
    // it leaves no zombie behind.
    try {
        std::thread([child = *pid] {
            int status = 0;
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // The program runs anyway; at worst it stays a zombie until we end.
    }
    return {};
}

}  // namespace platform
