// Async child processes.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "async_test_support.hpp"
#include "flood_pattern.hpp"

namespace {

using async_test::run;
using async_test::start;
using base::Runtime;
using base::Task;
using platform::OsResult;
using platform::ProcessOutput;
using platform::ProcessSpec;

ProcessSpec helper(std::vector<std::string> args) { return ProcessSpec{ZELVO_CHILD_HELPER, std::move(args), {}}; }

OsResult<ProcessOutput> run_to_end(Runtime& runtime, ProcessSpec spec) {
    return run(runtime, base::run_child(runtime, std::move(spec)));
}

TEST(RunChild, PassesEveryArgumentUnchanged) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"plain"},
        {"two words", "\"quoted\"", "trailing backslash\\", "C:\\Program Files\\Common Files\\VST3"},
        {"", "$HOME", "*", ";", "|", "&&", "`id`", "$(id)", "'single'"},
        {"/DIR=/opt/Zelvo Audio/VST3", "ünïcode ✓", "line\nbreak", "tab\there"},
    };
    Runtime runtime(2, 1);
    for (const auto& args : cases) {
        std::vector<std::string> command = {"args"};
        command.insert(command.end(), args.begin(), args.end());
        std::string expected;
        for (const auto& arg : args) expected += arg + '\0';

        const auto result = run_to_end(runtime, helper(command));
        ASSERT_TRUE(result.has_value()) << result.error().text();
        EXPECT_EQ(result->out, expected);
        EXPECT_EQ(result->err, "");
        EXPECT_EQ(result->exit_code, 0);
    }
}

TEST(RunChild, GivesTheExitCodeAndStandardError) {
    struct Case {
        int code;
        std::string err;
    };
    const std::vector<Case> cases = {{0, ""}, {1, "failed"}, {2, ""}, {3, "  a sentence \n"}, {255, "last"}};
    Runtime runtime(2, 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        std::vector<std::string> command = {"exit", std::to_string(c.code)};
        if (!c.err.empty()) command.push_back(c.err);
        const auto result = run_to_end(runtime, helper(command));
        ASSERT_TRUE(result.has_value()) << result.error().text();
        EXPECT_EQ(result->exit_code, c.code);
        EXPECT_EQ(result->err, c.err);  // as written: trimming is the caller's business
        EXPECT_EQ(result->out, "");
    }
}

// The child alternates between its two streams in small pieces, far beyond
// what a pipe buffers: reading one stream to its end before the other would
// stall both processes.
TEST(RunChild, DrainsLargeOutputOnBothStreams) {
    constexpr std::size_t size = 4 << 20;
    Runtime runtime(1, 1);
    const auto result = run_to_end(runtime, helper({"flood", std::to_string(size)}));
    ASSERT_TRUE(result.has_value()) << result.error().text();
    EXPECT_EQ(result->exit_code, 0);
    EXPECT_TRUE(result->out == flood_pattern(size, 1)) << "stdout differs, " << result->out.size() << " bytes";
    EXPECT_TRUE(result->err == flood_pattern(size, 2)) << "stderr differs, " << result->err.size() << " bytes";
}

TEST(RunChild, RunsManyChildrenAtOnce) {
    constexpr std::size_t size = 256 << 10;
    Runtime runtime(2, 1);
    std::vector<std::future<OsResult<ProcessOutput>>> running;
    for (int i = 0; i < 16; ++i) running.push_back(start(runtime, base::run_child(runtime, helper({"flood", std::to_string(size)}))));
    for (auto& child : running) {
        const auto result = child.get();
        ASSERT_TRUE(result.has_value()) << result.error().text();
        EXPECT_EQ(result->exit_code, 0);
        EXPECT_EQ(result->out.size(), size);
        EXPECT_EQ(result->err.size(), size);
    }
}

// A named pipe for the relay mode of the helper, removed with the object.
class Fifo {
public:
    Fifo() : path_(testing::TempDir() + "zelvo-async-relay-" + std::to_string(::getpid()) + "-" + std::to_string(count_++)) {
        ::unlink(path_.c_str());
        if (::mkfifo(path_.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo failed for " << path_;
    }
    ~Fifo() { ::unlink(path_.c_str()); }
    Fifo(const Fifo&) = delete;
    Fifo& operator=(const Fifo&) = delete;
    const std::string& path() const { return path_; }
    // Opening blocks until the child has opened its end: it is running.
    int open_writer() const { return ::open(path_.c_str(), O_WRONLY); }

private:
    static inline int count_ = 0;
    std::string path_;
};

// With one scheduler thread and one blocking thread, the child ends only
// after another task has run: a task waiting for a child holds no thread.
TEST(RunChild, WaitingForAChildHoldsNoThread) {
    Fifo fifo;
    Runtime runtime(1, 1);
    auto child = start(runtime, base::run_child(runtime, helper({"relay", fifo.path()})));
    const int writer = fifo.open_writer();
    ASSERT_GE(writer, 0);

    std::promise<void> other_task_ran;
    runtime.spawn([](std::promise<void>& ran) -> Task<void> {
        ran.set_value();
        co_return;
    }(other_task_ran));
    other_task_ran.get_future().wait();

    ASSERT_EQ(::write(writer, "relayed", 7), 7);
    ::close(writer);
    const auto result = child.get();
    ASSERT_TRUE(result.has_value()) << result.error().text();
    EXPECT_EQ(result->exit_code, 0);
    EXPECT_EQ(result->out, "relayed");
}

// A runtime that goes while a child runs unwinds the waiting task and its
// pipes; the child is left to end on its own.
TEST(RunChild, ShutdownWhileAChildRunsUnwindsTheTask) {
    Fifo fifo;
    async_test::FrameProbe probe;
    int writer = -1;
    {
        Runtime runtime(2, 1);
        runtime.spawn([](Runtime& rt, ProcessSpec spec, std::shared_ptr<int>) -> Task<void> {
            auto result = co_await base::run_child(rt, std::move(spec));
            ADD_FAILURE() << "the child's task was resumed after shutdown";
        }(runtime, helper({"relay", fifo.path()}), probe.token()));
        writer = fifo.open_writer();
        ASSERT_GE(writer, 0);
    }
    EXPECT_TRUE(probe.frame_gone());
    ::close(writer);
}

TEST(RunChild, AMissingProgramIsAnError) {
    const std::vector<std::string> programs = {"/nonexistent-folder/zelvo-no-such-program",
                                               "zelvo-no-such-program-on-path"};
    Runtime runtime(2, 1);
    for (const auto& program : programs) {
        SCOPED_TRACE(program);
        const auto result = run_to_end(runtime, ProcessSpec{program, {"args"}, {}});
        ASSERT_FALSE(result.has_value()) << "exit code " << result->exit_code;
        EXPECT_TRUE(result.error().not_found()) << result.error().text();
    }
}

}  // namespace
