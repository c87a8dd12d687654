// peak_rss: runs a program and reports the peak resident memory of every
// process that the program, or any process below it, runs: each one's own
// peak, read from the kernel's record of it (VmHWM in /proc/<pid>/status)
// while the process is held at its end.
//
//   peak_rss <report file> <program> [arguments...]
//
// Exits with the program's status (128 + the signal's number when a signal
// ended it, 125 when processes cannot be traced here) and writes one line
// "process <pid> <peak KiB> <program path>" for each process into the report
// file, in the order in which they ended.
//
// Why from outside and at the end: the peak that getrusage() gives
// (ru_maxrss) carries over into the program a process runs, so a program
// started by a larger process reports that process's peak as its own.
// VmHWM starts afresh with each program a process runs, and goes away with
// the process, so it is read while the process is stopped at its exit. The
// processes run traced for their fork, clone, exec and exit events only (no
// stops at system calls), and get every signal they are sent.

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr int cannot_trace = 125;

struct ProcessPeak {
    long kib = 0;
    std::string program;
};

struct ThreadStatus {
    pid_t process = 0;
    long peak_kib = -1;
};

// The process (thread group) of a thread and that process's VmHWM.
ThreadStatus read_status(pid_t thread) {
    ThreadStatus result;
    std::ifstream status("/proc/" + std::to_string(thread) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("Tgid:")) result.process = static_cast<pid_t>(std::stol(line.substr(5)));
        else if (line.starts_with("VmHWM:")) result.peak_kib = std::stol(line.substr(6));
    }
    return result;
}

std::string program_of(pid_t thread) {
    std::error_code ignored;
    return std::filesystem::read_symlink("/proc/" + std::to_string(thread) + "/exe", ignored).string();
}

[[noreturn]] void run_traced(char** command) {
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
        std::fprintf(stderr, "peak_rss: processes cannot be traced here: %s\n", std::strerror(errno));
        _exit(cannot_trace);
    }
    raise(SIGSTOP);  // the tracer sets its options while the program waits here
    execvp(command[0], command);
    std::fprintf(stderr, "peak_rss: %s: %s\n", command[0], std::strerror(errno));
    _exit(127);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: peak_rss <report file> <program> [arguments...]\n");
        return 2;
    }
    const pid_t child = fork();
    if (child < 0) {
        std::perror("peak_rss: fork");
        return 1;
    }
    if (child == 0) run_traced(argv + 2);

    int status = 0;
    if (waitpid(child, &status, 0) != child) return 1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);  // it could not be traced
    if (!WIFSTOPPED(status)) return 128 + WTERMSIG(status);
    constexpr long options = PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC |
                             PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL;
    if (ptrace(PTRACE_SETOPTIONS, child, nullptr, options) != 0) {
        std::fprintf(stderr, "peak_rss: processes cannot be traced here: %s\n", std::strerror(errno));
        kill(child, SIGKILL);
        return cannot_trace;
    }
    ptrace(PTRACE_CONT, child, nullptr, 0);

    std::set<pid_t> started{child};  // threads past their first stop
    std::map<pid_t, ProcessPeak> peaks;
    std::vector<pid_t> ended;
    int result = 1;
    for (;;) {
        const pid_t thread = waitpid(-1, &status, __WALL);
        if (thread < 0) {
            if (errno == EINTR) continue;
            break;  // nothing traced is left
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            started.erase(thread);
            if (thread == child) result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            continue;
        }
        if (!WIFSTOPPED(status)) continue;
        const int event = status >> 16;
        int signal = 0;
        if (event == PTRACE_EVENT_EXIT) {
            // Every thread of a process stops here with the process's memory
            // still in place; the record only grows, so the last one read holds.
            const ThreadStatus now = read_status(thread);
            if (now.process > 0) {
                auto [entry, added] = peaks.try_emplace(now.process);
                if (added) ended.push_back(now.process);
                entry->second.kib = std::max(entry->second.kib, now.peak_kib);
                if (const std::string program = program_of(thread); !program.empty()) entry->second.program = program;
            }
        } else if (event == PTRACE_EVENT_EXEC) {
            // Threads that ended while the exec replaced them read the old
            // program's memory.
            if (const ThreadStatus now = read_status(thread); now.process > 0) {
                peaks.erase(now.process);
                std::erase(ended, now.process);
            }
        } else if (event == 0) {
            if (!started.contains(thread)) {
                started.insert(thread);  // a new process's or thread's first stop (SIGSTOP): let it run
            } else {
                siginfo_t info{};
                // A signal on its way to the thread goes on; a stop of the
                // whole process (no signal information) is resumed.
                if (ptrace(PTRACE_GETSIGINFO, thread, nullptr, &info) == 0) signal = WSTOPSIG(status);
            }
        }
        ptrace(PTRACE_CONT, thread, nullptr, signal);
    }

    std::ofstream report(argv[1]);
    for (const pid_t process : ended) {
        const auto& peak = peaks.at(process);
        report << "process " << process << ' ' << peak.kib << ' ' << peak.program << '\n';
    }
    if (!report) {
        std::fprintf(stderr, "peak_rss: could not write %s\n", argv[1]);
        return 1;
    }
    return result;
}
