#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/fixtures.hpp"
#include "platform/platform.hpp"

namespace {

using test_support::ScopedEnv;
using test_support::TempFolder;

platform::ProcessSpec child(std::vector<std::string> args) { return {ZELVO_TEST_CHILD, std::move(args), std::nullopt}; }

platform::ProcessOutput run(const platform::ProcessSpec& spec) {
    auto result = platform::run_process(spec);
    EXPECT_TRUE(result) << result.error().text();
    return result ? *result : platform::ProcessOutput{-1, {}, {}};
}

std::string nul_joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& part : parts) out.append(part).push_back('\0');
    return out;
}

TEST(Process, EachArgumentArrivesIntact) {
    const std::vector<std::string> args = {
        "plain", "with blanks", "\"quoted\"", "", "back\\slash\\", "tab\there", "ünïcödé", "$HOME", "*", "; echo hi", "a'b",
    };
    std::vector<std::string> with_mode = {"args"};
    with_mode.insert(with_mode.end(), args.begin(), args.end());
    const auto output = run(child(with_mode));
    EXPECT_EQ(output.exit_code, 0);
    EXPECT_EQ(output.out, nul_joined(args));
    EXPECT_EQ(output.err, "");
}

TEST(Process, LargeOutputOnBothPipesDoesNotBlock) {
    constexpr std::size_t size = 4 * 1024 * 1024;
    const auto output = run(child({"flood", std::to_string(size)}));
    EXPECT_EQ(output.exit_code, 0);
    ASSERT_EQ(output.out.size(), size);
    ASSERT_EQ(output.err.size(), size);
    EXPECT_EQ(output.out.find_first_not_of('o'), std::string::npos);
    EXPECT_EQ(output.err.find_first_not_of('e'), std::string::npos);
}

TEST(Process, ExitCodeOrSignal) {
    struct Case {
        std::vector<std::string> args;
        int exit_code;
    };
    const Case cases[] = {
        {{"exit", "0"}, 0}, {{"exit", "3"}, 3}, {{"exit", "255"}, 255}, {{"signal", "15"}, 128 + 15}, {{"signal", "9"}, 128 + 9},
    };
    for (const Case& c : cases) EXPECT_EQ(run(child(c.args)).exit_code, c.exit_code) << c.args[0] << " " << c.args[1];
}

TEST(Process, StartAndWaitSeparately) {
    auto started = platform::start_process(child({"exit", "7"}));
    ASSERT_TRUE(started) << started.error().text();
    char buffer[16];
    EXPECT_EQ(::read(started->stdout_fd, buffer, sizeof buffer), 0);
    EXPECT_EQ(::read(started->stderr_fd, buffer, sizeof buffer), 0);
    ::close(started->stdout_fd);
    ::close(started->stderr_fd);
    auto code = platform::wait_process(started->pid);
    ASSERT_TRUE(code) << code.error().text();
    EXPECT_EQ(*code, 7);
}

TEST(Process, EmptyInputNoInheritedDescriptorsAndWorkingFolder) {
    EXPECT_EQ(run(child({"stdin"})).out, "0");

    // A descriptor opened without close-on-exec still stays out of the child.
    const int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 0);
    EXPECT_EQ(run(child({"fds"})).out, "");
    ::close(leaky);

    TempFolder dir;
    auto spec = child({"cwd"});
    spec.working_dir = dir.path();
    EXPECT_EQ(run(spec).out, dir.path());
}

TEST(Process, StandardInputInheritedWhenAsked) {
    // Give this process a standard input holding three bytes for the while.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], "abc", 3), 3);
    ::close(fds[1]);
    const int saved = ::dup(STDIN_FILENO);
    ASSERT_GE(saved, 0);
    ::dup2(fds[0], STDIN_FILENO);
    ::close(fds[0]);

    auto spec = child({"stdin"});
    spec.inherit_stdin = true;
    const std::string inherited = run(spec).out;

    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
    EXPECT_EQ(inherited, "3");
}

TEST(Process, NameWithoutFolderIsLookedUpInPath) {
    TempFolder dir;
    ASSERT_TRUE(platform::create_directories(dir / "first"));
    ASSERT_TRUE(platform::create_directories(dir / "second"));
    // A file of that name that cannot run is passed over.
    std::ofstream(dir / "first/zelvo-child") << "not a program";
    ASSERT_EQ(::symlink(ZELVO_TEST_CHILD, (dir / "second/zelvo-child").c_str()), 0);

    ScopedEnv path("PATH", ":" + dir / "missing" + ":" + dir / "first" + ":" + dir / "second");
    platform::ProcessSpec spec{"zelvo-child", {"args", "found"}, std::nullopt};
    const auto output = run(spec);
    EXPECT_EQ(output.exit_code, 0);
    EXPECT_EQ(output.out, nul_joined({"found"}));
}

TEST(Process, MissingProgramIsAnError) {
    TempFolder dir;
    ScopedEnv path("PATH", dir.path());
    for (const std::string& program : {std::string("zelvo-no-such-program"), dir / "absent", std::string()}) {
        platform::ProcessSpec spec{program, {}, std::nullopt};
        auto result = platform::run_process(spec);
        ASSERT_FALSE(result) << program;
        EXPECT_EQ(result.error().text(), "No such file or directory (os error 2)");
        EXPECT_FALSE(platform::start_detached(spec));
    }
}

TEST(Process, SafeFromSeveralThreads) {
    std::vector<std::thread> threads;
    std::vector<int> failures(8, 0);
    for (std::size_t t = 0; t < failures.size(); ++t) {
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < 5; ++i) {
                const std::string word = "thread" + std::to_string(t) + "-" + std::to_string(i);
                auto result = platform::run_process(child({"args", word}));
                if (!result || result->out != nul_joined({word})) ++failures[t];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (std::size_t t = 0; t < failures.size(); ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

// The children of this process, running or ended but not yet reaped.
int child_processes() {
    int count = 0;
    DIR* proc = ::opendir("/proc");
    while (const dirent* entry = proc ? ::readdir(proc) : nullptr) {
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // The fields after the command name, which stands in parentheses.
        std::istringstream rest(line.substr(line.rfind(')') + 1));
        char state = 0;
        int parent = 0;
        rest >> state >> parent;
        if (parent == ::getpid()) ++count;
    }
    if (proc) ::closedir(proc);
    return count;
}

TEST(Process, DetachedChildRunsAndIsReaped) {
    TempFolder dir;
    ASSERT_TRUE(platform::start_detached(child({"touch", dir / "done"})));
    // Waits, without a deadline that could fail on a slow machine, for the
    // child to finish and for the background reaper to collect it; a child
    // left as a zombie would keep this loop going until the test times out.
    while (platform::file_type(dir / "done") == platform::FileType::none || child_processes() > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    SUCCEED();
}

}  // namespace
