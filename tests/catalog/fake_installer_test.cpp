// The stand-in installers behave as the install flow expects of a real one.

#include <gtest/gtest.h>

#include <filesystem>

#include "fake_installer.hpp"
#include "platform/fixtures.hpp"
#include "platform/platform.hpp"

namespace {

namespace fake = zelvo_test::fake_installer;
using test_support::ScopedEnv;
using test_support::TempFolder;

const std::vector<std::string> silent_arguments{"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART",
                                                 "/COMPONENTS=plugin", "/ALLUSERS"};

// The installer copied as a download would be, then marked runnable.
class FakeInstaller : public ::testing::Test {
protected:
    std::string downloaded(const std::string& filename) const {
        const std::string target = platform::join_path(downloads, filename);
        std::filesystem::copy_file(platform::join_path(fake::files_dir, filename), target);
        EXPECT_TRUE(platform::mark_executable(target).has_value());
        return target;
    }
    platform::ProcessOutput run(const std::string& program, std::vector<std::string> args) const {
        auto output = platform::run_process({.program = program, .args = std::move(args), .working_dir = {}});
        EXPECT_TRUE(output.has_value()) << program;
        return output.value_or(platform::ProcessOutput{.exit_code = -1, .out = {}, .err = {}});
    }
    std::vector<std::string> logged() const {
        std::vector<std::string> lines;
        const auto text = platform::read_file(log);
        if (!text) return lines;
        std::string_view rest = *text;
        while (!rest.empty()) {
            const auto end = rest.find('\n');
            lines.emplace_back(rest.substr(0, end));
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        }
        return lines;
    }
    static std::vector<std::string> with_folder(const std::string& folder) {
        auto args = silent_arguments;
        args.push_back("/DIR=" + folder);
        return args;
    }

    TempFolder temp;
    std::string downloads = temp / "Down loads";
    std::string vst3 = temp / "Common Files 'x' $HOME/VST3";
    std::string log = temp / "installer log.txt";
    ScopedEnv log_variable{fake::log_variable, log};
    ScopedEnv fail_variable{fake::fail_variable, std::nullopt};

    void SetUp() override { ASSERT_TRUE(platform::create_directories(downloads).has_value()); }
};

TEST_F(FakeInstaller, CreatesTheBundleWithItsVersionAndLogsItsArguments) {
    struct Case {
        const char *filename, *bundle, *version;
    };
    const Case cases[] = {{"Oblena_1.3.2_Windows.exe", "Oblena", "1.3.2"},
                          {"Tavrin_0.3.1_Windows.exe", "Tavrin", "0.3.1"},
                          {"QUORVE_0.3.1_Windows.exe", "QUORVE", "0.3.1"},
                          {"Hespel_0.1.0_Windows.exe", "Hespel", "0.1.0"},
                          {"Ulmari_0.1.1_Windows.exe", "ULMARI", "0.1.1"}};
    std::vector<std::string> expected_log;
    for (const Case& c : cases) {
        const auto output = run(downloaded(c.filename), with_folder(vst3));
        EXPECT_EQ(output.exit_code, 0) << c.filename << ": " << output.err;
        const std::string inner = vst3 + "/" + c.bundle + ".vst3/Contents/x86_64-win/" + c.bundle + ".vst3";
        EXPECT_EQ(platform::read_file(inner).value_or(""), std::string("ProductVersion=") + c.version + "\n")
            << inner;
        const auto args = with_folder(vst3);
        expected_log.insert(expected_log.end(), args.begin(), args.end());
    }
    EXPECT_EQ(logged(), expected_log);
}

TEST_F(FakeInstaller, RunsAgainOverAnExistingBundle) {
    const std::string program = downloaded("Oblena_1.3.2_Windows.exe");
    EXPECT_EQ(run(program, with_folder(vst3)).exit_code, 0);
    EXPECT_EQ(run(program, with_folder(vst3)).exit_code, 0);
    EXPECT_EQ(platform::file_type(vst3 + "/Oblena.vst3/Contents/x86_64-win/Oblena.vst3"), platform::FileType::file);
}

TEST_F(FakeInstaller, FailsWithExitCodeTwoAndAMessage) {
    const std::string program = downloaded("Oblena_1.3.2_Windows.exe");
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::optional<std::string> fail;
        const char* message;
    };
    const Case cases[] = {
        {"asked to fail", with_folder(vst3), "Setup was cancelled.", "Setup was cancelled.\n"},
        {"no arguments", {}, std::nullopt, "Setup was started with unexpected arguments.\n"},
        {"no folder", silent_arguments, std::nullopt, "Setup was started with unexpected arguments.\n"},
        {"empty folder", with_folder(""), std::nullopt, "Setup needs a destination folder.\n"},
        {"another flag", [] {
             auto args = with_folder("x");
             args[0] = "/SILENT";
             return args;
         }(),
         std::nullopt, "Setup was started with unexpected arguments.\n"},
    };
    for (const Case& c : cases) {
        ScopedEnv fail{fake::fail_variable, c.fail};
        const auto output = run(program, c.args);
        EXPECT_EQ(output.exit_code, fake::failure_exit_code) << c.what;
        EXPECT_EQ(output.err, c.message) << c.what;
    }
    EXPECT_EQ(platform::file_type(vst3), platform::FileType::none);
    EXPECT_EQ(logged().front(), "/VERYSILENT");  // arguments are logged before any check
}

}  // namespace
