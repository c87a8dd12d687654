#include "fake_service/fake_service.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

extern char** environ;

namespace fake_service {

namespace {

std::string system_error(const char* what, int code) { return std::string(what) + ": " + std::strerror(code); }

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

struct FakeService::Process {
    pid_t pid = -1;
    int to_service = -1;    // its standard input: control commands
    int from_service = -1;  // its standard output: the port, then answers
    std::string pending;    // read but not yet taken
    std::uint16_t port = 0;

    ~Process() {
        // Closing its input ends the service; the signal makes sure.
        close_fd(to_service);
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
        close_fd(from_service);
    }

    base::Result<std::string> read_line() {
        for (;;) {
            const auto end = pending.find('\n');
            if (end != std::string::npos) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                return line;
            }
            char buffer[4096];
            const ssize_t got = ::read(from_service, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return base::fail(system_error("reading from the fake service", errno));
            if (got == 0) return base::fail("the fake service ended");
            pending.append(buffer, static_cast<std::size_t>(got));
        }
    }
};

base::Result<FakeService> FakeService::start(Options options) {
    // A service that has died must fail the command that talks to it, not
    // end the test with a signal.
    ::signal(SIGPIPE, SIG_IGN);

    const std::string tls_dir = ZELVO_TEST_TLS_DIR;
    const std::string prefix = options.unknown_ca ? "/unknown_server" : "/test_server";
    std::vector<std::string> args{ZELVO_PYTHON3, ZELVO_FAKE_SERVICE_SCRIPT, "--cert", tls_dir + prefix + ".pem",
                                  "--key", tls_dir + prefix + ".key", "--port", "0", "--control"};
    if (!options.files_dir.empty()) {
        args.push_back("--files");
        args.push_back(options.files_dir);
    }
    if (!options.catalog_file.empty()) {
        args.push_back("--catalog");
        args.push_back(options.catalog_file);
    }
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    auto process = std::make_unique<Process>();
    int input[2];
    int output[2];
    if (::pipe2(input, O_CLOEXEC) != 0) return base::fail(system_error("pipe", errno));
    if (::pipe2(output, O_CLOEXEC) != 0) {
        const int code = errno;
        ::close(input[0]);
        ::close(input[1]);
        return base::fail(system_error("pipe", code));
    }
    process->to_service = input[1];
    process->from_service = output[0];

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    const int spawned = ::posix_spawn(&process->pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    if (spawned != 0) {
        process->pid = -1;
        return base::fail(system_error("starting the fake service", spawned));
    }

    auto line = process->read_line();
    if (!line) return base::fail(std::move(line.error()));
    if (!line->starts_with("port ")) return base::fail("the fake service said: " + *line);
    process->port = static_cast<std::uint16_t>(std::stoul(line->substr(5)));
    return FakeService(std::move(process));
}

FakeService::FakeService(std::unique_ptr<Process> process) : process_(std::move(process)) {}
FakeService::FakeService(FakeService&&) noexcept = default;
FakeService& FakeService::operator=(FakeService&&) noexcept = default;
FakeService::~FakeService() = default;

std::uint16_t FakeService::port() const { return process_->port; }

std::string FakeService::base_url(std::string_view items, std::string_view host) const {
    std::string url = "https://" + std::string(host) + ":" + std::to_string(process_->port);
    if (!items.empty()) url += "/t/" + std::string(items);
    return url + "/v1";
}

base::Result<std::string> FakeService::control(std::string_view command) {
    std::string line = std::string(command) + "\n";
    std::string_view rest = line;
    while (!rest.empty()) {
        const ssize_t wrote = ::write(process_->to_service, rest.data(), rest.size());
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0) return base::fail(system_error("writing to the fake service", errno));
        rest.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return process_->read_line();
}

std::string encode(std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (const char c : bytes) {
        bits = (bits << 8) | static_cast<unsigned char>(c);
        count += 8;
        while (count >= 6) {
            count -= 6;
            out += alphabet[(bits >> count) & 0x3F];
        }
    }
    if (count > 0) out += alphabet[(bits << (6 - count)) & 0x3F];
    return out;
}

}  // namespace fake_service
