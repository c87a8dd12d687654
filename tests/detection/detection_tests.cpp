#include "installer/detection.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/json.hpp"
#include "fake_powershell.hpp"
#include "platform/fixtures.hpp"
#include "platform/platform.hpp"

namespace installer = zelvo_dock_lib::installer;
namespace storage = zelvo_dock_lib::storage;
namespace fake = zelvo_test::fake_powershell;
namespace fs = std::filesystem;
using installer::InstalledProduct;
using test_support::ScopedEnv;
using test_support::TempFolder;
using Runs = std::vector<std::vector<std::string>>;

namespace {

const std::vector<std::string> vst3_only{"VST3"};
// What the platform joins path components with.
const std::string sep(1, platform::path_separator());

// Through the platform layer, whose paths are UTF-8 on every system.
void write_bytes(const std::string& path, std::string_view bytes) {
    ASSERT_TRUE(platform::create_directories(*platform::parent_path(path)));
    auto file = platform::File::create_truncate(path);
    ASSERT_TRUE(file && file->write_all(bytes)) << path;
}

// A symbolic link to a folder; false where the C++ runtime cannot make one
// (mingw's has no symbolic links).
bool make_folder_link(const std::string& target, const std::string& link) {
    std::error_code error;
    fs::create_directory_symlink(target, link, error);
    if (error == std::errc::function_not_supported) return false;
    EXPECT_FALSE(error) << error.message();
    return true;
}

bool folder_links_supported(const std::string& scratch) {
    const std::string link = platform::join_path(scratch, "probe-link");
    if (!make_folder_link(scratch, link)) return false;
    fs::remove(link);
    return true;
}

std::string marker(std::string_view version) { return std::string(fake::version_marker) + std::string(version) + "\n"; }

zelvo_dock_lib::storage::DockSettings custom_folder(bool enabled, std::string folder) {
    zelvo_dock_lib::storage::DockSettings settings;
    settings.custom_vst3_enabled = enabled;
    settings.custom_vst3_directory = std::move(folder);
    return settings;
}

// A system VST3 folder of its own under COMMONPROGRAMFILES, the stand-in
// PowerShell alone in PATH and its runs logged.
class Detection : public testing::Test {
protected:
    std::string vst3() const { return platform::join_path(root_ / "common", "VST3"); }
    std::string bundle(std::string_view name = "Oblena") const { return installer::bundle_path(vst3(), name); }
    std::string inner(std::string_view name = "Oblena") const { return installer::inner_binary_path(vst3(), name); }

    InstalledProduct detect(std::string_view id = "zelvo.oblena") const {
        return installer::detect_installed_product(id, zelvo_dock_lib::storage::DockSettings{});
    }

    // The arguments of every PowerShell run so far.
    Runs runs() const {
        Runs result;
        std::ifstream in(root_ / "powershell.log");
        for (std::string line; std::getline(in, line);) {
            auto args = base::json::read<std::vector<std::string>>(line);
            EXPECT_TRUE(args) << line;
            if (args) result.push_back(*args);
        }
        return result;
    }

    static std::vector<std::string> version_read_of(const std::string& target) {
        return {"-NoProfile", "-NonInteractive", "-Command", installer::version_read_command(target)};
    }

    TempFolder root_;
    ScopedEnv common_{"COMMONPROGRAMFILES", root_ / "common"};
    ScopedEnv path_{"PATH", std::string(fake::bin_dir)};
    ScopedEnv log_{fake::log_variable, root_ / "powershell.log"};
    ScopedEnv exit_{fake::exit_variable, std::nullopt};
};

TEST(BundleNames, OnlyExactIdentifiersOfTheTableHaveNames) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
        {"zelvo.oblena", {"Oblena"}}, {"zelvo.tavrin", {"Tavrin"}}, {"zelvo.quorve", {"QUORVE"}},
        {"zelvo.hespel", {"Hespel"}}, {"zelvo.ulmari", {"ULMARI"}}, {"zelvo.Oblena", {}},
        {"ZELVO.ULMARI", {}},         {"zelvo.oblena ", {}},        {" zelvo.oblena", {}},
        {"zelvo.other", {}},          {"", {}},                     {"oblena", {}},
    };
    for (const auto& [id, names] : cases) EXPECT_EQ(installer::windows_bundle_names(id), names) << id;
}

TEST(BundlePaths, FollowTheVst3BundleLayout) {
    EXPECT_EQ(installer::bundle_path("/v", "ULMARI"), "/v" + sep + "ULMARI.vst3");
    EXPECT_EQ(installer::inner_binary_path("/v", "ULMARI"),
              "/v" + sep + "ULMARI.vst3" + sep + "Contents" + sep + "x86_64-win" + sep + "ULMARI.vst3");
}

TEST(Vst3Directory, CustomFolderOnlyWhenEnabledAndNotBlank) {
    struct Case {
        std::string name;
        bool enabled;
        std::string custom;
        std::optional<std::string> common;
        std::string expected;
    };
    const std::string fallback = platform::join_path(platform::common_program_files_fallback(), "VST3");
    const std::vector<Case> cases{
        {"enabled folder", true, "/plugins", "/common", "/plugins"},
        {"blanks around the folder", true, " \t/my plugins\u3000 ", "/common", "/my plugins"},
        {"enabled with blanks only", true, " \t\u00a0 ", "/common", "/common" + sep + "VST3"},
        {"enabled and empty", true, "", "/common", "/common" + sep + "VST3"},
        {"disabled with a folder", false, "/plugins", "/common", "/common" + sep + "VST3"},
        {"variable not set", false, "", std::nullopt, fallback},
        {"variable set but empty", false, "", "", "VST3"},
    };
    for (const Case& c : cases) {
        ScopedEnv common("COMMONPROGRAMFILES", c.common);
        EXPECT_EQ(installer::vst3_directory(custom_folder(c.enabled, c.custom)), c.expected) << c.name;
    }
}

TEST_F(Detection, IdentifiersOutsideTheTableDetectNothingAndStartNoProcess) {
    for (const char* name : {"Oblena", "Tavrin", "QUORVE", "Hespel", "ULMARI"}) {
        write_bytes(inner(name), marker("1.0.0"));
    }
    for (const char* id : {"zelvo.Oblena", "ZELVO.OBLENA", "zelvo.oblena ", "zelvo.other", ""}) {
        EXPECT_EQ(detect(id), InstalledProduct{}) << '"' << id << '"';
    }
    EXPECT_TRUE(runs().empty());
}

TEST_F(Detection, NothingInstalledStartsNoProcess) {
    EXPECT_EQ(detect(), InstalledProduct{});
    EXPECT_TRUE(runs().empty());
}

// What is on disk, what detection reports and which file the version read
// looked at.
TEST_F(Detection, BundleStatesAndVersionReads) {
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::optional<std::string> version;
        std::function<std::string()> target;
    };
    std::vector<Case> cases{
        {"bundle with its binary", [&] { write_bytes(inner(), marker("1.3.2")); }, "1.3.2", [&] { return inner(); }},
        {"four-part version with CR LF", [&] { write_bytes(inner(), marker("1.2.3.0")); }, "1.2.3",
         [&] { return inner(); }},
        {"file at the bundle path", [&] { write_bytes(bundle(), marker("2.0.0")); }, "2.0.0",
         [&] { return bundle(); }},
        {"bundle folder without its binary", [&] { fs::create_directories(bundle()); }, "",
         [&] { return bundle(); }},
        {"folder where the binary should be", [&] { fs::create_directories(inner()); }, "",
         [&] { return bundle(); }},
        {"binary without version information", [&] { write_bytes(inner(), "MZ\n"); }, "", [&] { return inner(); }},
        {"output that is not UTF-8", [&] { write_bytes(inner(), marker("1.\xff")); }, std::nullopt,
         [&] { return inner(); }},
    };
    if (folder_links_supported(root_.path())) {
        cases.push_back({"bundle reached through a link",
                         [&] {
                             write_bytes(installer::inner_binary_path(root_ / "elsewhere", "Oblena"), marker("0.9"));
                             fs::create_directories(vst3());
                             make_folder_link(installer::bundle_path(root_ / "elsewhere", "Oblena"), bundle());
                         },
                         "0.9", [&] { return inner(); }});
    } else {
        std::cout << "Not run: a bundle reached through a link (no folder links here).\n";
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root_ / "common");
        fs::remove_all(root_ / "elsewhere");
        fs::remove(root_ / "powershell.log");
        c.arrange();
        EXPECT_EQ(detect(), (InstalledProduct{vst3_only, c.version}));
        EXPECT_EQ(runs(), Runs{version_read_of(c.target())});
    }
}

TEST_F(Detection, BrokenLinkAtTheBundlePathCountsAsAbsent) {
    fs::create_directories(vst3());
    if (!make_folder_link(root_ / "nowhere", bundle())) GTEST_SKIP() << "No folder links here.";
    EXPECT_EQ(detect(), InstalledProduct{});
    EXPECT_TRUE(runs().empty());
}

TEST_F(Detection, FailedVersionReadKeepsTheFormatWithoutVersion) {
    write_bytes(inner(), marker("1.3.2"));
    {
        ScopedEnv failing(fake::exit_variable, "3");
        EXPECT_EQ(detect(), (InstalledProduct{vst3_only, std::nullopt})) << "non-zero exit code";
    }
    {
        ScopedEnv no_powershell("PATH", root_ / "common");
        EXPECT_EQ(detect(), (InstalledProduct{vst3_only, std::nullopt})) << "PowerShell missing";
    }
    EXPECT_EQ(runs().size(), 1U);
}

TEST_F(Detection, CustomFolderWithBlanksAroundIsSearchedInsteadOfTheSystemFolder) {
    write_bytes(inner(), marker("1.0.0"));
    const std::string custom = root_ / "custom plugins";
    write_bytes(installer::inner_binary_path(custom, "ULMARI"), marker("0.1.1"));

    EXPECT_EQ(installer::detect_installed_product("zelvo.ulmari", custom_folder(true, "  " + custom + "\t")),
              (InstalledProduct{vst3_only, "0.1.1"}));
    EXPECT_EQ(installer::detect_installed_product("zelvo.oblena", custom_folder(true, custom)), InstalledProduct{});
    EXPECT_EQ(installer::detect_installed_product("zelvo.oblena", custom_folder(true, "   ")),
              (InstalledProduct{vst3_only, "1.0.0"}));
    EXPECT_EQ(installer::detect_installed_product("zelvo.ulmari", custom_folder(false, custom)), InstalledProduct{});
}

// The path travels inside the one command argument as a single-quoted
// literal; a quote in a folder's name must neither end it nor be lost.
TEST_F(Detection, VersionReadCarriesThePathAsOneQuotedLiteral) {
    EXPECT_EQ(installer::version_read_command("C:\\Bob's \u2019VST3\u2019\\x.vst3"),
              "$p='C:\\Bob''s \u2019\u2019VST3\u2019\u2019\\x.vst3'; "
              "(Get-Item -LiteralPath $p).VersionInfo.ProductVersion");
    for (const std::string folder : {"Bob's plugins", "\u2018quoted\u2019 \u201a\u201b", "$env:TEMP; exit 3", "''"}) {
        SCOPED_TRACE(folder);
        const std::string custom = root_ / folder;
        write_bytes(installer::inner_binary_path(custom, "Oblena"), marker("4.5.6"));
        fs::remove(root_ / "powershell.log");
        EXPECT_EQ(installer::detect_installed_product("zelvo.oblena", custom_folder(true, custom)),
                  (InstalledProduct{vst3_only, "4.5.6"}));
        EXPECT_EQ(runs(), Runs{version_read_of(installer::inner_binary_path(custom, "Oblena"))});
    }
}

// A custom folder read from the settings file with a NUL inside ("\u0000" in
// the JSON): cut at the NUL, every bundle path would name the existing folder
// before it, and all five products would show as installed.
TEST_F(Detection, CustomFolderWithANulInsideFindsNothing) {
    const std::string custom = root_ / "custom";
    fs::create_directories(custom);
    for (const char* name : {"Oblena", "Tavrin", "QUORVE", "Hespel", "ULMARI"}) {
        write_bytes(installer::inner_binary_path(vst3(), name), marker("1.0.0"));
    }
    storage::DockSettings settings;
    // The folder as a JSON string (a Windows path's backslashes escaped), left
    // open for the NUL and the text after it.
    std::string folder = base::json::write(custom);
    folder.pop_back();
    const std::string json = R"({"customVst3Enabled":true,"customVst3Directory":)" + folder + R"(\u0000/x"})";
    ASSERT_TRUE(base::json::read_into(json, settings));
    ASSERT_EQ(settings.custom_vst3_directory, custom + std::string(1, '\0') + "/x");

    for (const char* id : {"zelvo.oblena", "zelvo.tavrin", "zelvo.quorve", "zelvo.hespel", "zelvo.ulmari"}) {
        EXPECT_EQ(installer::detect_installed_product(id, settings), InstalledProduct{}) << id;
    }
    EXPECT_TRUE(runs().empty());
}

TEST(ProductVersion, OutputIsTrimmedAndAFourthZeroPartDropped) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"1.4.2.0", "1.4.2"},     {"10.0.0.0", "10.0.0"},       {"1.4.2.7", "1.4.2.7"},
        {"2.0.0", "2.0.0"},       {"1.4.2.0.0", "1.4.2.0.0"},   {"1.4.2.00", "1.4.2.00"},
        {"1.2.3.0\r\n", "1.2.3"}, {" \t1.0\u00a0\n", "1.0"},    {"0", "0"},
        {"...0", ".."},           {"", ""},                     {" \r\n ", ""},
        {"1.2.3.0 x", "1.2.3.0 x"}, {"1.2\xc3", std::nullopt},  {"\xed\xa0\x80", std::nullopt},
    };
    for (const auto& [output, version] : cases) {
        EXPECT_EQ(installer::normalise_product_version(output), version) << '"' << output << '"';
    }
}

TEST(RemovalStatements, OneQuotedStatementPerNameInOrder) {
    const std::vector<std::string> names{"Oblena", "ULMARI"};
    const std::string oblena = "/vst" + sep + "Oblena.vst3";
    const std::string ulmari = "/vst" + sep + "ULMARI.vst3";
    EXPECT_EQ(installer::bundle_removal_statements(names, "/vst"),
              (std::vector<std::string>{
                  "if (Test-Path -LiteralPath '" + oblena + "') { Remove-Item -LiteralPath '" + oblena +
                      "' -Recurse -Force -ErrorAction Stop }",
                  "if (Test-Path -LiteralPath '" + ulmari + "') { Remove-Item -LiteralPath '" + ulmari +
                      "' -Recurse -Force -ErrorAction Stop }"}));
    EXPECT_TRUE(installer::bundle_removal_statements({}, "/vst").empty());
}

TEST(RemovalStatements, QuotesAreDoubledInBothPlaces) {
    const std::vector<std::string> names{"Hespel"};
    const std::vector<std::pair<std::string, std::string>> cases{
        {"/Bob's VST3", "/Bob''s VST3" + sep + "Hespel.vst3"},
        {"/''", "/''''" + sep + "Hespel.vst3"},
        // PowerShell also ends a single-quoted literal at typographic quotes.
        {"/\u2018x\u2019 \u201ay\u201b", "/\u2018\u2018x\u2019\u2019 \u201a\u201ay\u201b\u201b" + sep + "Hespel.vst3"},
        {"/bad\xff", "/bad\ufffd" + sep + "Hespel.vst3"},
    };
    for (const auto& [folder, path] : cases) {
        EXPECT_EQ(installer::bundle_removal_statements(names, folder),
                  std::vector<std::string>{"if (Test-Path -LiteralPath '" + path +
                                           "') { Remove-Item -LiteralPath '" + path +
                                           "' -Recurse -Force -ErrorAction Stop }"})
            << folder;
    }
}

}  // namespace
