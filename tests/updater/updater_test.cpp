#include "updater/updater.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/fixtures.hpp"
#include "zelvo/build_config.hpp"

namespace updater = zelvo_dock_lib::updater;
namespace fs = std::filesystem;
using testing::ElementsAreArray;
using testing::IsEmpty;

namespace {

const fs::path fake_root = FAKE_UPDATE_LIBRARY_DIR;

std::vector<std::string> first_configuration(bool automatic_check) {
    return {
        "win_sparkle_set_appcast_url(" + std::string(zelvo::build::api_base_url) +
            "/dock/updates/windows/appcast.xml)",
        "win_sparkle_set_eddsa_public_key(" + std::string(zelvo::build::update_public_key) + ")",
        "win_sparkle_set_app_details(Zelvo Audio, Zelvo Dock, 1.6.5)",
        "win_sparkle_set_app_build_version(1.6.5)",
        "win_sparkle_set_update_check_interval(86400)",
        "win_sparkle_set_automatic_check_for_updates(" + std::string(automatic_check ? "1" : "0") + ")",
        "win_sparkle_init()",
    };
}

class UpdaterBridge : public testing::Test {
protected:
    // A bridge that takes its executable to lie at `executable`.
    // (Text, not fs::path: on Windows a path would read UTF-8 text in the
    // system's code page.)
    static updater::Bridge bridge_for(std::string executable) {
        return updater::Bridge([executable] { return platform::OsResult<std::string>(executable); });
    }
    // A bridge whose executable lies beside the given variant of the library.
    static updater::Bridge bridge_beside(const std::string& variant) {
        return bridge_for((fake_root / variant / "zelvo-dock.exe").string());
    }

    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    test_support::TempFolder folder_;
    fs::path root_ = folder_.path();
    fs::path log_ = root_ / "calls.log";
    test_support::ScopedEnv log_env_{"ZELVO_FAKE_UPDATER_LOG", log_.string()};
};

TEST_F(UpdaterBridge, FirstConfigurationHandsOverEverythingThenOnlyTheAutomaticCheck) {
    auto bridge = bridge_beside("full");
    EXPECT_EQ(bridge.check_with_ui(), updater::result_not_loaded) << "not configured yet";
    EXPECT_THAT(calls(), IsEmpty());

    EXPECT_EQ(bridge.configure(true, u"1.6.5"), updater::result_done);
    auto expected = first_configuration(true);
    EXPECT_THAT(calls(), ElementsAreArray(expected));

    EXPECT_EQ(bridge.configure(false, u"1.6.5"), updater::result_done);
    EXPECT_EQ(bridge.configure(true, u"9.9.9"), updater::result_done);
    EXPECT_EQ(bridge.check_with_ui(), updater::result_done);
    expected.insert(expected.end(), {"win_sparkle_set_automatic_check_for_updates(0)",
                                     "win_sparkle_set_automatic_check_for_updates(1)",
                                     "win_sparkle_check_update_with_ui()"});
    EXPECT_THAT(calls(), ElementsAreArray(expected));
}

TEST_F(UpdaterBridge, VersionIsHandedOverAsUtf16) {
    auto bridge = bridge_beside("full");
    ASSERT_EQ(bridge.configure(false, u"2.0-\u00e9\U0001F600"), updater::result_done);
    const auto log = calls();
    ASSERT_EQ(log.size(), 7u);
    EXPECT_EQ(log[2], "win_sparkle_set_app_details(Zelvo Audio, Zelvo Dock, 2.0-\\u00e9\\ud83d\\ude00)");
    EXPECT_EQ(log[3], "win_sparkle_set_app_build_version(2.0-\\u00e9\\ud83d\\ude00)");
}

TEST_F(UpdaterBridge, DefectiveLibrariesAnswerTheirResultCodes) {
    const auto configuration = first_configuration(true);
    const std::vector<std::string> key_handover(configuration.begin(), configuration.begin() + 2);
    struct Case {
        std::string variant;
        int configure_result;
        std::vector<std::string> configure_calls;
        int check_result;
    };
    const std::vector<Case> cases = {
        // Every entry point is looked up before any is called.
        {"without_init", updater::result_missing_entry_point, {}, updater::result_not_loaded},
        {"refuses_key", updater::result_key_refused, key_handover, updater::result_not_loaded},
        {"without_check_ui", updater::result_done, configuration, updater::result_missing_entry_point},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variant);
        fs::remove(log_);
        auto bridge = bridge_beside(c.variant);
        EXPECT_EQ(bridge.configure(true, u"1.6.5"), c.configure_result);
        EXPECT_THAT(calls(), ElementsAreArray(c.configure_calls));
        EXPECT_EQ(bridge.check_with_ui(), c.check_result);
        EXPECT_THAT(calls(), ElementsAreArray(c.configure_calls)) << "the check calls nothing";
    }
}

TEST_F(UpdaterBridge, RefusedKeyLeavesTheLibraryUnconfiguredSoTheNextCallStartsAgain) {
    auto bridge = bridge_beside("refuses_key");
    EXPECT_EQ(bridge.configure(true, u"1.6.5"), updater::result_key_refused);
    EXPECT_EQ(bridge.configure(false, u"1.6.5"), updater::result_key_refused);
    EXPECT_FALSE(bridge.configured());
    const auto log = calls();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0], log[2]);
    EXPECT_EQ(log[1], log[3]);
}

TEST_F(UpdaterBridge, MissingLibraryIsLoadedOnceDroppedIn) {
    const fs::path folder = root_ / "install";
    fs::create_directories(folder);
    auto bridge = bridge_for((folder / "zelvo-dock.exe").string());
    EXPECT_FALSE(bridge.load_library());
    EXPECT_EQ(bridge.configure(true, u"1.6.5"), updater::result_not_loaded);
    EXPECT_EQ(bridge.check_with_ui(), updater::result_not_loaded);

    fs::copy_file(fake_root / "full" / "WinSparkle.dll", folder / "WinSparkle.dll");
    EXPECT_EQ(bridge.configure(true, u"1.6.5"), updater::result_done);
    EXPECT_THAT(calls(), ElementsAreArray(first_configuration(true)));
}

TEST_F(UpdaterBridge, LibraryBesideAnUnusableExecutablePathIsNeverLoaded) {
    // The library lies in `folder`; the executable's name is padded so that
    // its path has the given length in UTF-16 units.
    const fs::path folder = root_ / "install";
    fs::create_directories(folder);
    fs::copy_file(fake_root / "full" / "WinSparkle.dll", folder / "WinSparkle.dll");
    const std::size_t prefix = folder.string().size() + 1;
    ASSERT_LT(prefix + 10, 259u);
    const auto padded = [&](std::size_t units, const std::string& unit) {
        std::string name;
        for (std::size_t i = prefix; i < units; ++i) name += unit;
        return platform::join_path(folder.string(), name);
    };
    struct Case {
        std::string name;
        std::string executable;
        bool loads;
    };
    const std::vector<Case> cases = {
        {"259 units", padded(259, "x"), true},
        {"259 units in more than 260 bytes", padded(259, "\u00e9"), true},
        {"260 units", padded(260, "x"), false},
        {"300 units", padded(300, "x"), false},
        {"no folder", "zelvo-dock.exe", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bridge = bridge_for(c.executable);
        EXPECT_EQ(bridge.load_library(), c.loads);
    }

    updater::Bridge failing([] { return platform::OsResult<std::string>(std::unexpected(platform::OsError{2, "gone"})); });
    EXPECT_FALSE(failing.load_library());
}

TEST(UpdaterProcessBridge, BuildWithoutTheLibraryAnswersTheServiceText) {
    // No "WinSparkle.dll" lies beside the test executable.
    const std::string text = "The Zelvo Dock update service is not available in this build.";
    EXPECT_EQ(updater::update_service_unavailable, text);
    EXPECT_FALSE(updater::load_updater_library());
    EXPECT_EQ(updater::updater_check_with_ui(), updater::result_not_loaded);
    EXPECT_EQ(updater::check_for_updates(), base::Status(base::fail(text)));
    EXPECT_EQ(updater::apply_automatic_check(true), base::Status(base::fail(text)));
    EXPECT_EQ(updater::status_of(updater::result_done), base::ok());
}

TEST(UpdaterFixedValues, PublicKeyIsAnEd25519KeyInBase64) {
    const std::string key = zelvo::build::update_public_key;
    ASSERT_EQ(key.size(), 44u);
    EXPECT_EQ(key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"), 43u);
    EXPECT_EQ(key.back(), '=');
    EXPECT_EQ(updater::feed_address(), std::string(zelvo::build::api_base_url) + "/dock/updates/windows/appcast.xml");
    EXPECT_TRUE(std::string_view(zelvo::build::api_base_url).ends_with("/v1"));
}

}  // namespace
