// The program's commands that start outside programs through CreateProcessW:
// the stand-ins ("powershell.exe", the Dock's uninstaller) record the
// arguments they received, as Windows programs read them, and they must be
// exactly the ones the program built.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "app/dock_uninstaller.hpp"
#include "app/folder_chooser.hpp"
#include "base/async.hpp"
#include "external/eventually.hpp"
#include "installer/detection.hpp"
#include "installer/process_checked.hpp"
#include "installer/uninstall.hpp"
#include "support.hpp"

namespace app = zelvo_dock_lib::app;
namespace installer = zelvo_dock_lib::installer;

namespace {

using test_support::ScopedEnv;
using test_support::TempFolder;

class Win32PowerShell : public testing::Test {
protected:
    // Every run of the stand-in, each as the list of its arguments.
    std::vector<std::vector<std::string>> runs() const { return win32_test::stand_in_runs(log_); }

    TempFolder dir_;
    std::string log_ = dir_ / "powershell.log";
    ScopedEnv log_env_{"ZELVO_FAKE_POWERSHELL_LOG", log_};
    ScopedEnv path_{"PATH", std::string(ZELVO_FAKE_POWERSHELL_DIR) + ";" + platform::get_env("PATH").value_or("")};
    ScopedEnv output_{"ZELVO_FAKE_POWERSHELL_OUTPUT", std::nullopt};
    ScopedEnv exit_{"ZELVO_FAKE_POWERSHELL_EXIT", std::nullopt};
};

// The bundle lies in a folder whose path has blanks, parentheses, single
// quotes and characters outside ASCII.
TEST_F(Win32PowerShell, VersionReadGetsExactlyTheArgumentsDetectionBuilt) {
    const std::string vst3 = dir_ / "Common Files (x86) caf\xC3\xA9 'it''s' \xE6\x97\xA5\\VST3";
    const std::string inner = installer::inner_binary_path(vst3, "Oblena");
    ASSERT_TRUE(platform::create_directories(*platform::parent_path(inner)));
    win32_test::put(inner, "binary");
    zelvo_dock_lib::storage::DockSettings settings;
    settings.custom_vst3_enabled = true;
    settings.custom_vst3_directory = vst3;

    ScopedEnv version("ZELVO_FAKE_POWERSHELL_OUTPUT", "1.4.2.0\r\n");
    const auto found = installer::detect_installed_product("zelvo.oblena", settings);
    EXPECT_EQ(found.installed_formats, std::vector<std::string>{"VST3"});
    EXPECT_EQ(found.installed_version, std::optional<std::string>("1.4.2"));
    EXPECT_THAT(runs(), testing::ElementsAre(installer::version_read_process(inner).args));

    ScopedEnv failing("ZELVO_FAKE_POWERSHELL_EXIT", "1");
    const auto unread = installer::detect_installed_product("zelvo.oblena", settings);
    EXPECT_EQ(unread.installed_formats, std::vector<std::string>{"VST3"});
    EXPECT_EQ(unread.installed_version, std::nullopt);
}

TEST_F(Win32PowerShell, ElevatedRemovalGetsExactlyTheArgumentsUninstallBuilt) {
    const std::vector<std::string> names{"ULMARI"};
    const std::string vst3 = "C:\\Program Files\\Common Files\\O'Brien \xE6\x97\xA5\\VST3\\";
    const platform::ProcessSpec command = installer::elevated_removal_command(
        installer::encode_powershell_command(installer::removal_script(names, vst3)));

    base::Runtime runtime(2, 2);
    const auto run = [&](std::string context) {
        std::promise<base::Status> done;
        auto result = done.get_future();
        runtime.spawn([](base::Runtime& r, platform::ProcessSpec c, std::string text,
                         std::promise<base::Status> p) -> base::Task<void> {
            p.set_value(co_await installer::run_process_checked(r, std::move(c), std::move(text)));
        }(runtime, command, std::move(context), std::move(done)));
        return result.get();
    };
    EXPECT_EQ(run("Windows could not remove ULMARI bundles"), base::ok());
    EXPECT_THAT(runs(), testing::ElementsAre(command.args));

    ScopedEnv failing("ZELVO_FAKE_POWERSHELL_EXIT", "1");
    EXPECT_EQ(run("Windows could not remove ULMARI bundles"),
              base::Status(base::fail("Windows could not remove ULMARI bundles")));
}

// The dialog's answer travels through standard output: the path without a
// line break, nothing when cancelled. The stand-in writes the text it is
// given in UTF-8, the encoding that the script's first statement asks of
// PowerShell; that PowerShell then writes it so cannot be shown here, where
// there is no PowerShell.
TEST_F(Win32PowerShell, FolderChooserGetsExactlyItsArgumentsAndAnswersTheTrimmedPath) {
    struct Case {
        std::string_view name;
        std::optional<std::string> output;
        std::optional<std::string> exit_code;
        std::optional<std::string> chosen;
    };
    const std::string outside_ascii = "C:\\Users\\Jos\xC3\xA9\\Music Projects \xE6\x97\xA5\xE6\x9C\xAC";
    const Case cases[] = {
        {"cancelled", std::nullopt, std::nullopt, std::nullopt},
        {"blanks and characters outside ASCII, in UTF-8", outside_ascii, std::nullopt, outside_ascii},
        {"blanks and a line break around", " \tD:\\Audio Files\r\n", std::nullopt, "D:\\Audio Files"},
        {"blanks only", " \r\n", std::nullopt, std::nullopt},
        {"failed inside PowerShell", "D:\\Audio", "1", std::nullopt},
    };
    const std::vector<std::string> command{
        "-NoProfile", "-STA", "-Command",
        "[Console]::OutputEncoding=New-Object System.Text.UTF8Encoding $false; "
        "Add-Type -AssemblyName System.Windows.Forms; $d=New-Object System.Windows.Forms.FolderBrowserDialog; "
        "if($d.ShowDialog() -eq 'OK'){[Console]::Write($d.SelectedPath)}"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv output("ZELVO_FAKE_POWERSHELL_OUTPUT", c.output);
        ScopedEnv exit_code("ZELVO_FAKE_POWERSHELL_EXIT", c.exit_code);
        (void)platform::remove_file(log_);
        const auto chosen = app::choose_directory();
        ASSERT_TRUE(chosen.has_value()) << chosen.error();
        EXPECT_EQ(*chosen, c.chosen);
        EXPECT_THAT(runs(), testing::ElementsAre(command));
    }

    ScopedEnv no_powershell("PATH", dir_.path());
    EXPECT_EQ(app::choose_directory(), base::fail("Could not open the folder chooser: " +
                                                  platform::os_error_from_code(ERROR_FILE_NOT_FOUND).text()));
}

// ---------------------------------------------------------------- the Dock's uninstaller

// The folders that stand for the executable's folder (tests/win32/CMakeLists.txt)
// hold copies of the stand-in uninstaller. It records its process id, its own
// file name and its arguments, then runs until the test releases it.
TEST(Win32DockUninstaller, TheFirstByNameStartsWithItsThreeArgumentsAndIsNotWaitedFor) {
    struct Case {
        std::string executable;
        std::optional<std::string> started;  // the name of the file started beside it
        testing::Matcher<std::string> error = testing::_;
    };
    const auto executable_in = [](std::string_view installation) {
        return platform::join_path(platform::join_path(ZELVO_FAKE_INSTALLATIONS_DIR, installation), "zelvo-dock.exe");
    };
    const Case cases[] = {
        {executable_in("numbered"), "unins000.exe"},  // unins000.exe and unins001.exe
        {executable_in("cased"), "Unins000.exe"},     // Unins000.exe and unins000.exe
        {executable_in("other"), std::nullopt, std::string(app::uninstaller_not_found_text)},  // uninstall.txt
        // A folder named unins000.exe comes first, and cannot be started
        // (the system's reason differs between Wine and Windows).
        {executable_in("folder"), std::nullopt,
         testing::StartsWith("The Zelvo Dock uninstaller could not be started: ")},
        {executable_in("missing"), std::nullopt,
         testing::StartsWith("Zelvo Dock could not inspect its installation folder: ")},
        // A drive's root has no folder to look in.
        {"C:\\", std::nullopt, std::string(app::installation_folder_unknown_text)},
    };
    TempFolder dir;
    const std::string log = dir / "uninstaller.log";
    const std::string release = dir / "release";
    ScopedEnv log_env("ZELVO_FAKE_UNINSTALLER_LOG", log);
    ScopedEnv release_env("ZELVO_FAKE_UNINSTALLER_RELEASE", release);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.executable);
        (void)platform::remove_file(log);
        (void)platform::remove_file(release);
        const auto started = app::start_dock_uninstaller(c.executable);
        if (!c.started) {
            ASSERT_FALSE(started.has_value()) << *started;
            EXPECT_THAT(started.error(), c.error);
            EXPECT_THAT(win32_test::stand_in_runs(log), testing::IsEmpty());
            continue;
        }
        ASSERT_TRUE(started.has_value()) << started.error();
        EXPECT_EQ(started, platform::join_path(*platform::parent_path(c.executable), *c.started));
        ASSERT_TRUE(zelvo_test::eventually([&] { return !win32_test::stand_in_runs(log).empty(); }));
        const auto runs = win32_test::stand_in_runs(log);
        ASSERT_THAT(runs, testing::ElementsAre(testing::ElementsAre(
                              testing::_, *c.started, "/SILENT", "/SUPPRESSMSGBOXES", "/NORESTART")));

        // The call has returned while the uninstaller still runs.
        HANDLE process = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                       static_cast<DWORD>(std::stoul(runs[0][0])));
        ASSERT_NE(process, nullptr);
        EXPECT_EQ(::WaitForSingleObject(process, 0), static_cast<DWORD>(WAIT_TIMEOUT));
        win32_test::put(release, "");
        EXPECT_EQ(::WaitForSingleObject(process, INFINITE), WAIT_OBJECT_0);
        DWORD exit_code = 1;
        EXPECT_TRUE(::GetExitCodeProcess(process, &exit_code));
        EXPECT_EQ(exit_code, 0u) << "the stand-in was not released";
        ::CloseHandle(process);
    }
}

}  // namespace
