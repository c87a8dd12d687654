// Atomic writes through the Win32 calls: a temporary file in the target's
// folder, flushed, and moved over the target with MoveFileExW.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <thread>

#include "storage/program_files.hpp"
#include "storage/settings.hpp"
#include "support.hpp"

namespace storage = zelvo_dock_lib::storage;

namespace {

using test_support::ScopedEnv;
using test_support::TempFolder;
using testing::ElementsAre;
using testing::StartsWith;
using win32_test::listing;
using win32_test::put;
using win32_test::slurp;

TEST(Win32AtomicWrite, ProgramFilesLieUnderLocalAppDataWithBackslashes) {
    ScopedEnv local("LOCALAPPDATA", "C:\\Users\\J\\AppData\\Local");
    EXPECT_EQ(storage::local_data_root(), "C:\\Users\\J\\AppData\\Local\\Zelvo Audio");
    EXPECT_EQ(storage::settings_path(), "C:\\Users\\J\\AppData\\Local\\Zelvo Audio\\Dock\\settings.v2.json");
    EXPECT_EQ(storage::catalog_cache_path(), "C:\\Users\\J\\AppData\\Local\\Zelvo Audio\\Dock\\catalog-cache.json");
    EXPECT_EQ(storage::downloads_dir(), "C:\\Users\\J\\AppData\\Local\\Zelvo Audio\\Dock\\Downloads");
    ScopedEnv unset("LOCALAPPDATA", std::nullopt);
    EXPECT_EQ(storage::local_data_root(), base::Result<std::string>(base::fail("The local application data directory is unavailable.")));
}

TEST(Win32AtomicWrite, SettingsAreSavedAsOneLineAndLoadedBack) {
    TempFolder dir;
    ScopedEnv local("LOCALAPPDATA", dir / "Local");
    ScopedEnv roaming("APPDATA", dir / "Roaming");
    storage::DockSettings settings = storage::default_settings();
    settings.custom_vst3_enabled = true;
    settings.custom_vst3_directory = "D:\\Plug-ins\\VST3 \xE6\x97\xA5";
    ASSERT_EQ(storage::save_settings_file(settings), base::ok());
    const std::string written = slurp(dir / "Local\\Zelvo Audio\\Dock\\settings.v2.json");
    EXPECT_EQ(written.find('\n'), std::string::npos);
    EXPECT_THAT(written, StartsWith("{\"schema\":3,"));
    EXPECT_EQ(storage::load_settings(), settings);
    EXPECT_THAT(listing(dir / "Local\\Zelvo Audio\\Dock"), ElementsAre("settings.v2.json"));
}

// The settings file of a profile whose folder lies past MAX_PATH: its
// folders are created, the file is written through a temporary file beside
// it and read back.
TEST(Win32AtomicWrite, SettingsPastMaxPathAreSavedAndLoadedBack) {
    TempFolder dir;
    const std::string local = win32_test::deep_path(dir / "Local", 260);
    ScopedEnv local_env("LOCALAPPDATA", local);
    ScopedEnv roaming("APPDATA", dir / "Roaming");
    storage::DockSettings settings = storage::default_settings();
    settings.content_directory = local;
    ASSERT_EQ(storage::save_settings_file(settings), base::ok());
    EXPECT_EQ(storage::load_settings(), settings);
    const auto entries = platform::list_directory(local + "\\Zelvo Audio\\Dock");
    ASSERT_TRUE(entries) << entries.error().text();
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ(entries->front().name, "settings.v2.json");
    ASSERT_TRUE(platform::remove_tree(dir / "Local"));
}

TEST(Win32AtomicWrite, CreatesTheFoldersAndLeavesOnlyTheTarget) {
    TempFolder dir;
    const std::string target = dir / "Zelvo Audio\\Dock\\settings.v2.json";
    ASSERT_EQ(storage::write_file_atomically(target, "{\"schema\":3}"), base::ok());
    EXPECT_EQ(slurp(target), "{\"schema\":3}");
    ASSERT_EQ(storage::write_file_atomically(target, std::string("\r\n\0binary", 9)), base::ok());
    EXPECT_EQ(slurp(target), std::string("\r\n\0binary", 9));
    EXPECT_THAT(listing(dir / "Zelvo Audio\\Dock"), ElementsAre("settings.v2.json"));
}

TEST(Win32AtomicWrite, ParentThatCannotBeCreatedLeavesNoTemporaryFile) {
    TempFolder dir;
    put(dir / "blocker", "in the way");
    const auto written = storage::write_file_atomically(dir / "blocker\\inner\\file.json", "x");
    ASSERT_FALSE(written);
    EXPECT_THAT(written.error(), StartsWith("Could not create " + (dir / "blocker\\inner") + ": "));
    EXPECT_THAT(listing(dir.path()), ElementsAre("blocker"));
}

TEST(Win32AtomicWrite, RefusedMoveLeavesTheTargetAndNoTemporaryFile) {
    TempFolder dir;
    // A folder at the target's path: MoveFileExW refuses to replace it.
    ASSERT_TRUE(platform::create_directories(dir / "target.json"));
    const auto written = storage::write_file_atomically(dir / "target.json", "new");
    ASSERT_FALSE(written);
    EXPECT_THAT(written.error(), StartsWith("Could not replace " + (dir / "target.json") + ": "));
    EXPECT_THAT(written.error(), testing::EndsWith("(os error 5)"));
    EXPECT_THAT(listing(dir.path()), ElementsAre("target.json"));
    EXPECT_EQ(platform::file_type(dir / "target.json"), platform::FileType::directory);
}

// Windows refuses to move over a read-only file; Wine moves anyway. Either
// way the target holds one whole content and no temporary file is left; the
// refusal's text and the unchanged target are checked where it is refused.
TEST(Win32AtomicWrite, ReadOnlyTargetIsRefusedWhereTheSystemRefusesIt) {
    TempFolder dir;
    const std::string target = dir / "settings.v2.json";
    put(target, "old");
    ASSERT_TRUE(::SetFileAttributesW(std::filesystem::u8path(target).c_str(), FILE_ATTRIBUTE_READONLY));
    const auto written = storage::write_file_atomically(target, "new");
    if (written) {
        EXPECT_EQ(slurp(target), "new");
    } else {
        EXPECT_THAT(written.error(), StartsWith("Could not replace " + target + ": "));
        EXPECT_EQ(slurp(target), "old");
    }
    EXPECT_THAT(listing(dir.path()), ElementsAre("settings.v2.json"));
    ::SetFileAttributesW(std::filesystem::u8path(target).c_str(), FILE_ATTRIBUTE_NORMAL);
}

// A reader that opens the target at any moment sees one whole content. A
// move that meets the reader's open handle may be refused (Windows does not
// replace a file that is open); it then leaves the target whole too.
TEST(Win32AtomicWrite, ReadersNeverSeeATornFile) {
    TempFolder dir;
    const std::string target = dir / "catalog-cache.json";
    const std::string first(256 * 1024, 'a');
    const std::string second(512 * 1024, 'b');
    ASSERT_EQ(storage::write_file_atomically(target, first), base::ok());

    std::atomic<bool> writing{true};
    std::atomic<int> torn{0};
    std::atomic<int> whole{0};
    std::thread reader([&] {
        while (writing) {
            auto content = platform::read_file(target);
            if (content) {
                ++(*content == first || *content == second ? whole : torn);
            }
            ::Sleep(1);
        }
    });
    int replaced = 0;
    for (int i = 0; i < 40; ++i) {
        const auto written = storage::write_file_atomically(target, i % 2 == 0 ? second : first);
        if (written) {
            ++replaced;
        } else {
            EXPECT_THAT(written.error(), StartsWith("Could not replace " + target + ": "));
        }
    }
    writing = false;
    reader.join();
    EXPECT_EQ(torn, 0);
    EXPECT_GT(whole, 0);
    EXPECT_GT(replaced, 0);
    EXPECT_THAT(listing(dir.path()), ElementsAre("catalog-cache.json"));
}

}  // namespace
