// The program's PowerShell commands started through CreateProcessW: the
// stand-in "powershell.exe" records the arguments it received, as Windows
// programs read them, and they must be exactly the ones the program built.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "base/async.hpp"
#include "installer/detection.hpp"
#include "installer/process_checked.hpp"
#include "installer/uninstall.hpp"
#include "support.hpp"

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
    EXPECT_THAT(runs(), testing::ElementsAre(installer::version_read_command(inner).args));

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

}  // namespace
