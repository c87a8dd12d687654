// What of installing and uninstalling needs no service: events and
// outcomes, the checked run of outside programs, the rules on names and
// paths, and the elevated removal command.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "installer/download.hpp"
#include "installer/install.hpp"
#include "installer/operation_events.hpp"
#include "installer/process_checked.hpp"
#include "installer/uninstall.hpp"

namespace installer = zelvo_dock_lib::installer;

namespace {

TEST(OperationEvent, ProgressIsHeldWithinZeroAndOne) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<std::pair<double, std::string>> cases{
        {1.5, "1.0"}, {-0.2, "0.0"}, {nan, "null"}, {inf, "1.0"}, {-inf, "0.0"},
        {0.0, "0.0"}, {1.0, "1.0"},  {0.03, "0.03"}, {0.39, "0.39"},
    };
    for (const auto& [given, written] : cases) {
        std::vector<std::pair<std::string, std::string>> sent;
        installer::emit_operation_event(
            [&](std::string_view name, std::string json) { sent.emplace_back(name, std::move(json)); },
            "zelvo.oblena", "downloading", given, "Downloading verified installer");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].first, "dock-operation");
        EXPECT_EQ(sent[0].second, R"({"productId":"zelvo.oblena","phase":"downloading","progress":)" + written +
                                      R"(,"message":"Downloading verified installer"})")
            << given;
    }
}

TEST(OperationEvent, AFailingOrMissingSinkIsIgnored) {
    EXPECT_NO_THROW(installer::emit_operation_event({}, "zelvo.oblena", "queued", 0, "Waiting in install queue"));
    EXPECT_NO_THROW(installer::emit_operation_event(
        [](std::string_view, std::string) { throw std::runtime_error("no page"); }, "zelvo.oblena", "queued", 0,
        "Waiting in install queue"));
}

TEST(OperationEvent, TextsAreEscapedAsJson) {
    const installer::OperationEvent event{"zelvo.oblena", "failed", 0, "Windows could not install \"OBLENA\": a\\b\n"};
    EXPECT_EQ(installer::serialize_operation_event(event),
              R"({"productId":"zelvo.oblena","phase":"failed","progress":0.0,"message":"Windows could not install \"OBLENA\": a\\b\n"})");
}

TEST(OperationOutcome, AbsentVersionIsNull) {
    EXPECT_EQ(installer::serialize_operation_outcome({"zelvo.oblena", "available", std::nullopt}),
              R"({"productId":"zelvo.oblena","state":"available","version":null})");
    EXPECT_EQ(installer::serialize_operation_outcome({"zelvo.oblena", "installed", ""}),
              R"({"productId":"zelvo.oblena","state":"installed","version":""})");
    EXPECT_EQ(installer::serialize_operation_outcome({"zelvo.oblena", "installed", "1.3.2"}),
              R"({"productId":"zelvo.oblena","state":"installed","version":"1.3.2"})");
}

// ---------------------------------------------------------------- outside programs

TEST(CheckedProcess, VerdictOnTheEndOfAProgram) {
    using platform::ProcessOutput;
    struct Case {
        platform::OsResult<ProcessOutput> result;
        std::string expected;  // empty: success
    };
    const std::vector<Case> cases{
        {ProcessOutput{0, "out", "warning"}, ""},
        {ProcessOutput{2, "", ""}, "Windows could not install OBLENA"},
        {ProcessOutput{2, "Setup failed.\n", ""}, "Windows could not install OBLENA"},
        {ProcessOutput{2, "", " \t\r\n"}, "Windows could not install OBLENA"},
        {ProcessOutput{2, "", "  Setup could not finish.  \r\n"}, "Windows could not install OBLENA: Setup could not finish."},
        {ProcessOutput{1, "", "bad \xFF byte\n"}, "Windows could not install OBLENA: bad \xEF\xBF\xBD byte"},
        {ProcessOutput{1, "", "\xE2\x80\x83" "Access denied." "\xC2\xA0"}, "Windows could not install OBLENA: Access denied."},
        {std::unexpected(platform::OsError{2, "No such file or directory"}),
         "Windows could not install OBLENA: No such file or directory (os error 2)"},
    };
    for (const Case& c : cases) {
        const base::Status verdict = installer::checked_process_result("Windows could not install OBLENA", c.result);
        if (c.expected.empty()) {
            EXPECT_TRUE(verdict.has_value());
        } else {
            ASSERT_FALSE(verdict.has_value()) << c.expected;
            EXPECT_EQ(verdict.error(), c.expected);
        }
    }
}

TEST(CheckedProcess, RunsAChildAndReadsBothStreams) {
    base::Runtime runtime;
    auto checked = [&](platform::ProcessSpec spec) {
        return boost::asio::co_spawn(runtime.executor(),
                                     installer::run_process_checked(runtime, std::move(spec), "Context"),
                                     boost::asio::use_future)
            .get();
    };
    auto run = [&](std::string script) {
        return checked({.program = "/bin/sh", .args = {"-c", std::move(script)}, .working_dir = {}});
    };
    EXPECT_TRUE(run("echo out; echo err >&2; exit 0").has_value());
    EXPECT_EQ(run("exit 2").error(), "Context");
    EXPECT_EQ(run("echo only here; exit 2").error(), "Context");
    EXPECT_EQ(run("printf '  first line\\nsecond line \\n' >&2; exit 3").error(), "Context: first line\nsecond line");
    // Much output on both streams at once must not stall the child.
    EXPECT_EQ(run("head -c 1000000 /dev/zero; head -c 1000000 /dev/zero >&2; echo end >&2; exit 1").error().size(),
              std::string("Context: ").size() + 1000000 + 3);

    const auto failed = checked({.program = "/nonexistent/setup.exe", .args = {}, .working_dir = {}});
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().starts_with("Context: ")) << failed.error();
    EXPECT_TRUE(failed.error().ends_with(" (os error 2)")) << failed.error();
}

// Every event of an operation, "failed" included, is sent while it holds
// the install queue: the next operation's events never come before it.
TEST(QueuedOperation, FinalEventIsSentBeforeTheQueueIsReleased) {
    base::Runtime runtime;
    base::FairMutex queue;
    std::vector<std::pair<std::string, bool>> seen;  // phase, queue held
    installer::OperationContext context{&runtime, nullptr, &queue, [&](std::string_view, std::string json) {
        const bool held = !queue.try_lock().owns_lock();
        seen.emplace_back(json.substr(json.find("\"phase\":\"") + 9, json.find("\",\"progress") - json.find("\"phase\":\"") - 9), held);
    }};
    auto failing = []() -> base::Task<base::Result<installer::OperationOutcome>> { co_return base::fail("broken"); };
    const auto outcome = boost::asio::co_spawn(
                             runtime.executor(),
                             installer::run_queued_operation(context, "zelvo.oblena", failing()),
                             boost::asio::use_future)
                             .get();
    EXPECT_EQ(outcome, base::Result<installer::OperationOutcome>(base::fail("broken")));
    const std::vector<std::pair<std::string, bool>> expected{{"queued", false}, {"failed", true}};
    EXPECT_EQ(seen, expected);
    EXPECT_TRUE(queue.try_lock().owns_lock()) << "released at the end";
}

// ---------------------------------------------------------------- names and paths

TEST(InstallerName, OnlyABareFileNamePasses) {
    const std::vector<std::pair<std::string, bool>> cases{
        {"Oblena_1.3.2_Windows.exe", true}, {"setup", true}, {"a.b.c", true}, {".hidden", true},
        {"...", true}, {"name with blanks.exe", true}, {"ab:c.exe", true},
        {"", false}, {".", false}, {"..", false}, {"dir/setup.exe", false}, {"dir\\setup.exe", false},
        {"/setup.exe", false}, {"\\setup.exe", false}, {"setup.exe/", false}, {"C:setup.exe", false},
        {"c:", false}, {"C:\\setup.exe", false}, {"\\\\server\\share\\setup.exe", false},
        {std::string("setup\0.exe", 10), false}, {"bad\xFF.exe", false},
    };
    for (const auto& [name, passes] : cases) EXPECT_EQ(installer::is_bare_file_name(name), passes) << name;
}

TEST(DownloadPath, MustLieBelowTheDownloadsFolder) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"/downloads/zelvo.oblena/Oblena.exe", "/downloads/zelvo.oblena/Oblena.exe"},
        {" \t/downloads/x.exe\r\n", "/downloads/x.exe"},
        {"\xE3\x80\x80/downloads/x.exe\xC2\xA0", "/downloads/x.exe"},
        {"/downloads/", "/downloads/"},
        {"/download/x.exe", std::nullopt},
        {"/Downloads/x.exe", std::nullopt},
        {"downloads/x.exe", std::nullopt},
        {"/downloads", std::nullopt},
        {"/downloads/../catalog", std::nullopt},
        {"/downloads/a..b/x.exe", std::nullopt},
        {"/downloads/x.exe..", std::nullopt},
        // The request address is read as a URL, which takes these as "..".
        {"/downloads/%2e%2e/catalog", std::nullopt},
        {"/downloads/.%2E/x.exe", std::nullopt},
        {"/downloads/%2E./x.exe", std::nullopt},
        {"/downloads/a\\%2e%2e\\x.exe", std::nullopt},
        {"/downloads/%2e%2e", std::nullopt},
        {"/downloads/%2e/x.exe", "/downloads/%2e/x.exe"},
        {"/downloads/a%2e%2eb.exe", "/downloads/a%2e%2eb.exe"},
        {"https://api.zelvoaudio.com/v1/downloads/x.exe", std::nullopt},
        {"//evil.example/downloads/x.exe", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [path, checked] : cases) EXPECT_EQ(installer::checked_download_path(path), checked) << path;
}

TEST(DownloadProgress, RisesFromAbove006To072) {
    EXPECT_DOUBLE_EQ(installer::download_progress(1000, 1000), 0.72);
    EXPECT_DOUBLE_EQ(installer::download_progress(500, 1000), 0.39);
    EXPECT_DOUBLE_EQ(installer::download_progress(0, 1000), 0.06);
}

TEST(InstallerName, OnlyTheLowerCaseExeExtensionRuns) {
    const std::vector<std::pair<std::string, bool>> cases{
        {"Oblena_1.3.2_Windows.exe", true}, {"a.b.exe", true}, {".x.exe", true},
        {"Oblena_1.3.2_Windows.EXE", false}, {"setup.Exe", false}, {".exe", false}, {"setup", false},
        {"setup.exe.zip", false}, {"setup.", false}, {"setupexe", false},
    };
    for (const auto& [name, runs] : cases) EXPECT_EQ(installer::has_exe_extension(name), runs) << name;
}

TEST(InstallerArguments, SilentWithTheFolderAsOneArgument) {
    const std::vector<std::string> expected{"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/COMPONENTS=plugin",
                                            "/ALLUSERS", "/DIR=C:\\Program Files\\Common Files\\VST3"};
    EXPECT_EQ(installer::installer_arguments("C:\\Program Files\\Common Files\\VST3"), expected);
    EXPECT_EQ(installer::installer_arguments("bad\xED\xA0\x80" "folder").back(), "/DIR=bad\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "folder");
}

// ---------------------------------------------------------------- elevated removal

TEST(ElevatedRemoval, ScriptIsUtf16LittleEndianInBase64) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"A\xE2\x82\xAC", "QQCsIA=="},
        {"\xF0\x9D\x84\x9E", "NNge3Q=="},
        {"", ""},
        {"ab", "YQBiAA=="},
    };
    for (const auto& [script, encoded] : cases) EXPECT_EQ(installer::encode_powershell_command(script), encoded) << script;
}

TEST(ElevatedRemoval, CommandStartsTheSystemPowerShellElevated) {
    EXPECT_EQ(installer::elevation_command("QQCsIA=="),
              "$process = Start-Process -FilePath \"$env:SystemRoot\\System32\\WindowsPowerShell\\v1.0\\powershell.exe\""
              " -Verb RunAs -Wait -PassThru -ArgumentList @('-NoProfile','-NonInteractive','-EncodedCommand','QQCsIA==');"
              " exit $process.ExitCode");
    const platform::ProcessSpec spec = installer::elevated_removal_command("QQCsIA==");
    EXPECT_EQ(spec.program, "powershell.exe");
    const std::vector<std::string> args{"-NoProfile", "-NonInteractive", "-Command",
                                        installer::elevation_command("QQCsIA==")};
    EXPECT_EQ(spec.args, args);
}

TEST(ElevatedRemoval, StatementsAreJoinedWithSemicolonAndBlank) {
    const std::vector<std::string> names{"Oblena", "Old Oblena"};
    EXPECT_EQ(installer::removal_script(names, "/vst3/O'Brien"),
              "if (Test-Path -LiteralPath '/vst3/O''Brien/Oblena.vst3') { Remove-Item -LiteralPath "
              "'/vst3/O''Brien/Oblena.vst3' -Recurse -Force -ErrorAction Stop }; "
              "if (Test-Path -LiteralPath '/vst3/O''Brien/Old Oblena.vst3') { Remove-Item -LiteralPath "
              "'/vst3/O''Brien/Old Oblena.vst3' -Recurse -Force -ErrorAction Stop }");
    EXPECT_EQ(installer::removal_script({}, "/vst3"), "");
}

}  // namespace
