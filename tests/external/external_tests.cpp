// Opening the maker's links, the folder dialog and the start of the Dock's
// own uninstaller, with stand-ins for the outside programs.

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/external_links.hpp"
#include "app/folder_chooser.hpp"
#include "app/self_removal.hpp"
#include "base/json.hpp"
#include "external/eventually.hpp"
#include "external/fake_tool.hpp"
#include "platform/fixtures.hpp"
#include "platform/platform.hpp"
#include "zelvo/build_config.hpp"

namespace fs = std::filesystem;
namespace app = zelvo_dock_lib::app;
namespace fake = zelvo_test::fake_tool;
using zelvo_test::eventually;
using Runs = std::vector<std::vector<std::string>>;

namespace {

const std::string domain = zelvo::build::web_domain;

std::string upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string not_found_text() { return platform::os_error_from_code(ENOENT).text(); }

// The stand-ins alone in PATH, each run of them recorded in the test's folder.
class OutsidePrograms : public testing::Test {
protected:
    // What the stand-ins were started with since the last call.
    Runs take_runs() {
        Runs runs;
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);) {
            auto run = base::json::read<std::vector<std::string>>(line);
            EXPECT_TRUE(run.has_value()) << line;
            if (run) runs.push_back(*run);
        }
        in.close();
        fs::remove(log_);
        return runs;
    }

    // PATH leads to a folder without the stand-ins.
    test_support::ScopedEnv without_programs() {
        fs::create_directories(folder_ / "empty-bin");
        return {"PATH", folder_ / "empty-bin"};
    }

    test_support::TempFolder folder_;
    const std::string log_ = folder_ / "runs.log";
    test_support::ScopedEnv path_{"PATH", std::string(fake::bin_dir)};
    test_support::ScopedEnv log_env_{fake::log_variable, log_};
    test_support::ScopedEnv print_{fake::print_variable, std::nullopt};
    test_support::ScopedEnv exit_{fake::exit_variable, std::nullopt};
};

// ---------------------------------------------------------------- links

struct LinkCase {
    std::string input;
    std::optional<std::string> opened;  // what the opener receives; none: refused
    std::string_view error = {};
};

TEST_F(OutsidePrograms, OpensOnlyHttpsLinksOfTheMakersDomainInTheirSerialisedForm) {
    const LinkCase cases[] = {
        // Unicode blanks around the link are trimmed before parsing.
        {" \t\u00a0https://shop." + domain + "/plugins?x=1#top\u3000\r\n",
         "https://shop." + domain + "/plugins?x=1#top"},
        {"https://" + domain, "https://" + domain + "/"},
        {upper("https://" + domain) + "/News", "https://" + domain + "/News"},
        {"https://a.b." + domain + "/a b\"c", "https://a.b." + domain + "/a%20b%22c"},
        {"https://user@" + domain + ":8443/", "https://user@" + domain + ":8443/"},
        {"http://" + domain + "/", std::nullopt, app::link_not_verified_text},
        {"ftp://" + domain + "/", std::nullopt, app::link_not_verified_text},
        {"https://" + domain + ".example.net/", std::nullopt, app::link_not_verified_text},
        {"https://evil" + domain + "/", std::nullopt, app::link_not_verified_text},
        {"https://127.0.0.1/", std::nullopt, app::link_not_verified_text},
        {"https://[::1]/", std::nullopt, app::link_not_verified_text},
        {"", std::nullopt, app::link_invalid_text},
        {"no link at all", std::nullopt, app::link_invalid_text},
        {"/plugins/reverb", std::nullopt, app::link_invalid_text},
        {domain + "/plugins", std::nullopt, app::link_invalid_text},
        {"https://", std::nullopt, app::link_invalid_text},
    };
    for (const LinkCase& c : cases) {
        SCOPED_TRACE(c.input);
        const base::Status status = app::open_external(c.input);
        if (c.opened) {
            EXPECT_TRUE(status.has_value()) << status.error();
            EXPECT_EQ(take_runs(), (Runs{{"rundll32.exe", "url.dll,FileProtocolHandler", *c.opened}}));
        } else {
            ASSERT_FALSE(status.has_value());
            EXPECT_EQ(status.error(), c.error);
            EXPECT_EQ(take_runs(), Runs{});
        }
    }
}

TEST_F(OutsidePrograms, ALinkOpenerThatFailsOrIsMissingGivesItsText) {
    const std::string link = "https://" + domain + "/";
    {
        test_support::ScopedEnv failing(fake::exit_variable, "1");
        EXPECT_EQ(app::open_external(link), base::fail("Could not open the link."));
        EXPECT_EQ(take_runs().size(), 1u);
    }
    const auto missing = without_programs();
    EXPECT_EQ(app::open_external(link), base::fail("Could not open the link: " + not_found_text()));
}

// ---------------------------------------------------------------- folder dialog

struct ChooserCase {
    std::string_view name;
    std::optional<std::string> printed;
    std::optional<std::string> exit_code;
    std::optional<std::string> chosen;
};

TEST_F(OutsidePrograms, TheFolderDialogAnswersTheTrimmedPathOrNothing) {
    const ChooserCase cases[] = {
        {"cancelled", std::nullopt, std::nullopt, std::nullopt},
        {"chosen", "C:\\Users\\Ana\\Music Projects", std::nullopt, "C:\\Users\\Ana\\Music Projects"},
        {"with a line break", "C:\\Users\\Ana\\Music\r\n", std::nullopt, "C:\\Users\\Ana\\Music"},
        {"blanks only", " \r\n", std::nullopt, std::nullopt},
        {"invalid UTF-8", "D:\\S\xc3\xa4mples\xff", std::nullopt, "D:\\S\xc3\xa4mples\xef\xbf\xbd"},
        {"failed inside", "D:\\Audio", "1", std::nullopt},
    };
    const std::string script =
        "[Console]::OutputEncoding=New-Object System.Text.UTF8Encoding $false; "
        "Add-Type -AssemblyName System.Windows.Forms; $d=New-Object System.Windows.Forms.FolderBrowserDialog; "
        "if($d.ShowDialog() -eq 'OK'){[Console]::Write($d.SelectedPath)}";
    for (const ChooserCase& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::ScopedEnv printed(fake::print_variable, c.printed);
        test_support::ScopedEnv exit_code(fake::exit_variable, c.exit_code);
        const auto chosen = app::choose_directory();
        ASSERT_TRUE(chosen.has_value()) << chosen.error();
        EXPECT_EQ(*chosen, c.chosen);
        EXPECT_EQ(take_runs(), (Runs{{"powershell.exe", "-NoProfile", "-STA", "-Command", script}}));
    }
}

TEST_F(OutsidePrograms, AMissingFolderDialogGivesItsText) {
    const auto missing = without_programs();
    EXPECT_EQ(app::choose_directory(), base::fail("Could not open the folder chooser: " + not_found_text()));
}

// ---------------------------------------------------------------- the Dock's uninstaller

TEST(UninstallerName, FollowsTheNameRule) {
    const std::pair<std::string_view, bool> cases[] = {
        {"unins000.exe", true},
        {"/opt/Zelvo Dock/Unins001.EXE", true},
        {"unins.exe", true},
        {"uninstall.exe", true},
        {"uninstall.txt", false},
        {"unin000.exe", false},
        {"xunins000.exe", false},
        {"unins000.exe.bak", false},
        {"unins000.exe/zelvo-dock", false},
        {"\xef\xbc\xb5NINS000.exe", false},  // a full-width U is no letter A-Z
        {"unins\xff.exe", false},
    };
    for (const auto& [path, matches] : cases) EXPECT_EQ(app::is_dock_uninstaller_name(path), matches) << path;
}

enum class Kind { uninstaller, text, directory };

struct RemovalCase {
    std::string_view name;
    std::vector<std::pair<std::string, Kind>> entries;
    base::Result<std::string> started;  // the name started, or the error text
};

// Each stand-in uninstaller writes its name and arguments, then "end", to
// started.log beside it, with shell built-ins only.
constexpr std::string_view uninstaller_script = R"sh(#!/bin/sh
printf '%s\n' "${0##*/}" "$@" end > "${0%/*}/started.log"
)sh";

TEST(DockUninstaller, TheFirstByNameIsStartedWithItsThreeArguments) {
    using enum Kind;
    const base::Result<std::string> not_found = base::fail(std::string(app::uninstaller_not_found_text));
    const base::Result<std::string> denied =
        base::fail("The Zelvo Dock uninstaller could not be started: " + platform::os_error_from_code(EACCES).text());
    const RemovalCase cases[] = {
        {"lowest number", {{"unins001.exe", uninstaller}, {"unins000.exe", uninstaller}}, "unins000.exe"},
        {"upper case first", {{"unins000.exe", uninstaller}, {"Unins000.exe", uninstaller}}, "Unins000.exe"},
        {"only another file", {{"uninstall.txt", text}}, not_found},
        {"near misses", {{"xunins0.exe", uninstaller}, {"unins0.exe.txt", uninstaller}, {"unins\xff.exe", uninstaller}},
         not_found},
        // A folder with the name counts too, and cannot be started.
        {"a folder first", {{"unins000.exe", directory}, {"unins001.exe", uninstaller}}, denied},
    };
    for (const RemovalCase& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempFolder install;
        for (const auto& [name, kind] : c.entries) {
            const std::string path = install / name;
            if (kind == directory) {
                fs::create_directory(path);
                continue;
            }
            std::ofstream(path, std::ios::binary) << (kind == uninstaller ? uninstaller_script : "text");
            if (kind == uninstaller) fs::permissions(path, fs::perms::owner_exec, fs::perm_options::add);
        }

        const auto started = app::start_dock_uninstaller(install / "zelvo-dock");
        if (!c.started) {
            EXPECT_EQ(started, c.started);
            EXPECT_FALSE(fs::exists(install / "started.log"));
            continue;
        }
        EXPECT_EQ(started, install / *c.started);
        const std::string log = install / "started.log";
        ASSERT_TRUE(eventually([&] { return read_text(log).ends_with("end\n"); }));
        EXPECT_EQ(read_text(log), *c.started + "\n/SILENT\n/SUPPRESSMSGBOXES\n/NORESTART\nend\n");
    }
}

TEST(DockUninstaller, AFolderThatCannotBeReadOrNamedGivesItsText) {
    test_support::TempFolder folder;
    EXPECT_EQ(app::start_dock_uninstaller(folder / "gone/zelvo-dock"),
              base::fail("Zelvo Dock could not inspect its installation folder: " + not_found_text()));
    EXPECT_EQ(app::start_dock_uninstaller("/"), base::fail(std::string(app::installation_folder_unknown_text)));
}

// The test program's own folder holds no uninstaller: the command fails and
// the process goes on running.
TEST(DockUninstaller, TheCommandLooksBesideTheRunningExecutable) {
    EXPECT_EQ(app::uninstall_dock(framework::AppHandle{}), base::fail(std::string(app::uninstaller_not_found_text)));
}

// Without an event loop to take the request, the process ends by itself.
TEST(DockUninstallerDeathTest, ExitAfterDelayEndsTheProcessWithCode0WithoutALoop) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(app::exit_after_delay(framework::AppHandle{}), testing::ExitedWithCode(0), "");
}

}  // namespace
