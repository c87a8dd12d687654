// Child processes under Windows: command lines by the standard quoting rules,
// both output pipes, exit codes, standard input, PATH look-up, and the async
// runtime's children awaited on the process handle.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>
#include <shellapi.h>

#include <future>
#include <thread>

#include "base/async.hpp"
#include "platform/win32/command_line.hpp"
#include "support.hpp"

namespace {

using test_support::ScopedEnv;
using test_support::TempFolder;
using win32_test::child;
using win32_test::items;

// Arguments that the quoting rules must carry intact.
const std::vector<std::string> awkward_arguments = {
    "plain",
    "",
    "two words",
    "tab\there",
    "line\nbreak",
    "\"",
    "say \"hi\"",
    "\"\"",
    "trailing\\",
    "trailing blank\\",
    "two trailing\\\\",
    "C:\\Program Files\\Common Files\\VST3\\",
    "\\\\server\\share\\",
    "back\\\"quote",
    "back\\\\\"quote",
    "a\\b\\c",
    "  ",
    "-Command",
    "$p=$args[0]; (Get-Item -LiteralPath $p).VersionInfo.ProductVersion",
    "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\xB5",
    "'quoted' ''",
};

std::vector<std::string> parse_like_windows(const std::string& line) {
    const std::wstring wide = [&] {
        const int size = ::MultiByteToWideChar(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), nullptr, 0);
        std::wstring out(static_cast<std::size_t>(size), L'\0');
        ::MultiByteToWideChar(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), out.data(), size);
        return out;
    }();
    int count = 0;
    wchar_t** list = ::CommandLineToArgvW(wide.c_str(), &count);
    std::vector<std::string> args;
    for (int i = 0; i < count; ++i) {
        const std::wstring_view arg(list[i]);
        const int size = ::WideCharToMultiByte(CP_UTF8, 0, arg.data(), static_cast<int>(arg.size()), nullptr, 0,
                                               nullptr, nullptr);
        std::string out(static_cast<std::size_t>(size), '\0');
        ::WideCharToMultiByte(CP_UTF8, 0, arg.data(), static_cast<int>(arg.size()), out.data(), size, nullptr, nullptr);
        args.push_back(out);
    }
    ::LocalFree(list);
    return args;
}

TEST(Win32CommandLine, QuotingFollowsTheStandardRules) {
    struct Case {
        const char* argument;
        const char* quoted;
    };
    for (const Case& c : {Case{"plain", "plain"}, Case{"", "\"\""}, Case{"two words", "\"two words\""},
                          Case{"a\"b", "\"a\\\"b\""}, Case{"trailing\\", "trailing\\"},
                          Case{"trailing blank\\", "\"trailing blank\\\\\""}, Case{"a\\\"b", "\"a\\\\\\\"b\""},
                          Case{"a\\b", "a\\b"}, Case{"tab\t", "\"tab\t\""}}) {
        EXPECT_EQ(platform::win32::quote_argument(c.argument), c.quoted) << c.argument;
    }
    EXPECT_EQ(platform::win32::command_line("C:\\Program Files\\x.exe", {"a b", "c"}),
              "\"C:\\Program Files\\x.exe\" \"a b\" c");
}

TEST(Win32CommandLine, RoundTripsThroughCommandLineToArgvW) {
    for (const auto& arg : awkward_arguments) {
        const auto parsed = parse_like_windows(platform::win32::command_line("C:\\Program Files\\p.exe", {arg, "end"}));
        EXPECT_THAT(parsed, testing::ElementsAre("C:\\Program Files\\p.exe", arg, "end")) << arg;
    }
    const auto all = parse_like_windows(platform::win32::command_line("p.exe", awkward_arguments));
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(std::vector<std::string>(all.begin() + 1, all.end()), awkward_arguments);
}

TEST(Win32Process, EachArgumentArrivesIntact) {
    std::vector<std::string> args{"args"};
    args.insert(args.end(), awkward_arguments.begin(), awkward_arguments.end());
    auto output = platform::run_process(child(args));
    ASSERT_TRUE(output) << output.error().text();
    EXPECT_EQ(output->exit_code, 0);
    EXPECT_EQ(items(output->out), awkward_arguments);
}

// A program's own arguments reach it as UTF-8 whatever the ANSI code page
// holds, each as it was passed, the name it was started by first.
TEST(Win32Program, ArgumentsArriveAsUtf8) {
    std::vector<std::string> args{"Jos\xC3\xA9-\xE6\x97\xA5\xE6\x9C\xAC", "zelvodock://open/\xC3\xBC ber"};
    args.insert(args.end(), awkward_arguments.begin(), awkward_arguments.end());
    auto output = platform::run_process({ZELVO_ARGUMENTS_CHILD, args, std::nullopt});
    ASSERT_TRUE(output) << output.error().text();
    EXPECT_EQ(output->exit_code, 0);
    const auto arrived = items(output->out);
    ASSERT_FALSE(arrived.empty());
    EXPECT_TRUE(arrived.front().ends_with("win32_arguments_child.exe")) << arrived.front();
    EXPECT_EQ(std::vector<std::string>(arrived.begin() + 1, arrived.end()), args);
}

TEST(Win32Process, ExitCodesAndStandardError) {
    for (const int code : {0, 7, 1000}) {
        auto output = platform::run_process(child({"exit", std::to_string(code), "told"}));
        ASSERT_TRUE(output) << output.error().text();
        EXPECT_EQ(output->exit_code, code);
        EXPECT_EQ(output->err, "told");
        EXPECT_EQ(output->out, "");
    }
    auto inherited = platform::run_process_inheriting_output(child({"exit", "3"}));
    ASSERT_TRUE(inherited);
    EXPECT_EQ(*inherited, 3);
}

TEST(Win32Process, LargeOutputOnBothPipesDoesNotBlock) {
    constexpr std::size_t size = 1 << 20;
    auto output = platform::run_process(child({"flood", std::to_string(size)}));
    ASSERT_TRUE(output) << output.error().text();
    EXPECT_EQ(output->exit_code, 0);
    ASSERT_EQ(output->out.size(), size);
    ASSERT_EQ(output->err.size(), size);
    EXPECT_NE(output->out, output->err);
}

TEST(Win32Process, StartAndWaitSeparately) {
    auto started = platform::start_process(child({"exit", "7"}));
    ASSERT_TRUE(started) << started.error().text();
    ::CloseHandle(reinterpret_cast<HANDLE>(started->stdout_fd));
    ::CloseHandle(reinterpret_cast<HANDLE>(started->stderr_fd));
    auto code = platform::wait_process(started->pid);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 7);
}

TEST(Win32Process, WorkingFolder) {
    TempFolder dir;
    auto output = platform::run_process({win32_test::child_program, {"cwd"}, dir.path()});
    ASSERT_TRUE(output) << output.error().text();
    EXPECT_EQ(platform::file_name(output->out), platform::file_name(dir.path()));
}

// Standard input is the null device unless the caller asks for this
// process's own; here a pipe stands in for it.
TEST(Win32Process, StandardInputEmptyOrInheritedWhenAsked) {
    auto empty = platform::run_process(child({"stdin"}));
    ASSERT_TRUE(empty) << empty.error().text();
    EXPECT_EQ(empty->out, "");

    HANDLE read = nullptr;
    HANDLE write = nullptr;
    ASSERT_TRUE(::CreatePipe(&read, &write, nullptr, 0));
    DWORD written = 0;
    ASSERT_TRUE(::WriteFile(write, "from the parent", 15, &written, nullptr));
    ::CloseHandle(write);
    HANDLE own = ::GetStdHandle(STD_INPUT_HANDLE);
    ::SetStdHandle(STD_INPUT_HANDLE, read);
    platform::ProcessSpec spec = child({"stdin"});
    spec.inherit_stdin = true;
    auto inherited = platform::run_process(spec);
    ::SetStdHandle(STD_INPUT_HANDLE, own);
    ::CloseHandle(read);
    ASSERT_TRUE(inherited) << inherited.error().text();
    EXPECT_EQ(inherited->out, "from the parent");
}

TEST(Win32Process, NameWithoutFolderIsLookedUpInPath) {
    TempFolder dir;
    ASSERT_TRUE(platform::create_directories(dir / "first"));
    ASSERT_TRUE(platform::create_directories(dir / "second folder"));
    ASSERT_TRUE(::CopyFileW(std::filesystem::u8path(win32_test::child_program).c_str(),
                            std::filesystem::u8path(dir / "second folder\\zelvo-child.exe").c_str(), TRUE));
    ScopedEnv path("PATH", (dir / "first") + ";" + (dir / "second folder") + ";" + platform::get_env("PATH").value_or(""));
    for (const char* name : {"zelvo-child", "zelvo-child.exe", "ZELVO-CHILD.EXE"}) {
        auto output = platform::run_process({name, {"args", "found"}, std::nullopt});
        ASSERT_TRUE(output) << name << ": " << output.error().text();
        EXPECT_EQ(items(output->out), std::vector<std::string>{"found"});
    }
    auto missing = platform::run_process({"zelvo-no-such-program", {}, std::nullopt});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().not_found());
}

TEST(Win32Process, DetachedChildRuns) {
    TempFolder dir;
    const std::string log = dir / "log";
    ScopedEnv record("ZELVO_FAKE_POWERSHELL_LOG", log);
    ASSERT_TRUE(platform::start_detached({std::string(ZELVO_FAKE_POWERSHELL_DIR) + "\\powershell.exe", {"detached"}, std::nullopt}));
    const std::vector<std::vector<std::string>> expected{{"detached"}};
    for (int i = 0; i < 200 && win32_test::stand_in_runs(log) != expected; ++i) ::Sleep(50);
    EXPECT_EQ(win32_test::stand_in_runs(log), expected);
}

TEST(Win32Process, SafeFromSeveralThreads) {
    std::vector<std::future<std::vector<std::string>>> runs;
    for (int i = 0; i < 6; ++i) {
        runs.push_back(std::async(std::launch::async, [i] {
            auto output = platform::run_process(child({"args", "run " + std::to_string(i)}));
            return output ? items(output->out) : std::vector<std::string>{output.error().text()};
        }));
    }
    for (int i = 0; i < 6; ++i) EXPECT_EQ(runs[i].get(), std::vector<std::string>{"run " + std::to_string(i)});
}

// The async runtime's children: output and end awaited through the
// completion port.
class Win32AsyncChild : public testing::Test {
protected:
    platform::OsResult<platform::ProcessOutput> run(platform::ProcessSpec spec) {
        std::promise<platform::OsResult<platform::ProcessOutput>> done;
        auto result = done.get_future();
        runtime_.spawn([](base::Runtime& runtime, platform::ProcessSpec s,
                          std::promise<platform::OsResult<platform::ProcessOutput>> p) -> base::Task<void> {
            p.set_value(co_await base::run_child(runtime, std::move(s)));
        }(runtime_, std::move(spec), std::move(done)));
        return result.get();
    }
    base::Runtime runtime_{2, 2};
};

TEST_F(Win32AsyncChild, ArgumentsOutputAndExitCode) {
    std::vector<std::string> args{"args"};
    args.insert(args.end(), awkward_arguments.begin(), awkward_arguments.end());
    auto output = run(child(args));
    ASSERT_TRUE(output) << output.error().text();
    EXPECT_EQ(output->exit_code, 0);
    EXPECT_EQ(items(output->out), awkward_arguments);

    auto failed = run(child({"exit", "42", "complaint"}));
    ASSERT_TRUE(failed) << failed.error().text();
    EXPECT_EQ(failed->exit_code, 42);
    EXPECT_EQ(failed->err, "complaint");

    auto missing = run({"zelvo-no-such-program", {}, std::nullopt});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().not_found());
}

TEST_F(Win32AsyncChild, LargeOutputOnBothPipesWhileOthersRun) {
    constexpr std::size_t size = 1 << 20;
    std::vector<std::future<platform::OsResult<platform::ProcessOutput>>> runs;
    for (int i = 0; i < 4; ++i) {
        runs.push_back(std::async(std::launch::async, [this] { return run(child({"flood", std::to_string(size)})); }));
    }
    for (auto& r : runs) {
        auto output = r.get();
        ASSERT_TRUE(output) << output.error().text();
        EXPECT_EQ(output->exit_code, 0);
        EXPECT_EQ(output->out.size(), size);
        EXPECT_EQ(output->err.size(), size);
    }
}

}  // namespace
