// The program's own files when something other than a plain file of a sane
// size stands at their paths: a pipe (reading it would wait for a writer
// forever), a link to an endless device, a file too large. Each counts as
// unreadable, promptly: the settings fall back as for a missing file and the
// catalogue cache is not used.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "catalog/catalog.hpp"
#include "platform/fixtures.hpp"
#include "storage/program_files.hpp"
#include "storage/settings.hpp"

namespace catalog = zelvo_dock_lib::catalog;
namespace storage = zelvo_dock_lib::storage;
namespace fs = std::filesystem;

namespace {

constexpr auto patience = std::chrono::seconds(20);

void write_bytes(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// What stands at the path instead of a usable file.
struct Occupant {
    const char* name;
    std::function<void(const fs::path&)> place;
};

const std::vector<Occupant>& occupants() {
    static const std::vector<Occupant> list = {
        {"a pipe", [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
        {"a link to /dev/zero", [](const fs::path& path) { fs::create_symlink("/dev/zero", path); }},
        {"a file one byte over the bound",
         [](const fs::path& path) {
             // Sparse: no disk space is used.
             write_bytes(path, "{");
             fs::resize_file(path, storage::max_program_file_size + 1);
         }},
        {"a folder", [](const fs::path& path) { fs::create_directories(path); }},
    };
    return list;
}

// Runs `read` and waits for it a bounded time. A reader stuck in a pipe is
// let go by opening the pipe's other end, so that a failure ends the test
// instead of hanging it.
template <class T>
std::optional<T> within_patience(const fs::path& path, std::function<T()> read) {
    auto pending = std::async(std::launch::async, std::move(read));
    if (pending.wait_for(patience) == std::future_status::ready) return pending.get();
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    (void)pending.get();
    return std::nullopt;
}

class UnusualFiles : public testing::Test {
protected:
    test_support::TempFolder folder_;
    fs::path root_ = folder_.path();
    test_support::ScopedEnv local_{"LOCALAPPDATA", (root_ / "local").string()};
    test_support::ScopedEnv roaming_{"APPDATA", (root_ / "roaming").string()};
    test_support::ScopedEnv public_{"PUBLIC", (root_ / "public").string()};
    fs::path dock_ = root_ / "local" / "Zelvo Audio" / "Dock";
    fs::path settings_file_ = dock_ / "settings.v2.json";
    fs::path cache_file_ = dock_ / "catalog-cache.json";
    fs::path legacy_file_ = root_ / "roaming" / "Zelvo Audio" / "Zelvo Dock" / "Zelvo Dock.settings";

    // Places each occupant at `path` in a fresh `tree` and runs `check`.
    void for_each_occupant(const fs::path& path, const fs::path& tree, const std::function<void()>& check) {
        for (const Occupant& occupant : occupants()) {
            SCOPED_TRACE(occupant.name);
            fs::remove_all(tree);
            fs::create_directories(path.parent_path());
            occupant.place(path);
            check();
        }
    }
};

TEST_F(UnusualFiles, SettingsFileThatIsNoPlainFileGivesTheDefaults) {
    for_each_occupant(settings_file_, root_ / "local", [&] {
        const auto loaded = within_patience<storage::DockSettings>(settings_file_, storage::load_settings);
        ASSERT_TRUE(loaded) << "reading the settings did not end";
        EXPECT_EQ(*loaded, storage::default_settings());
    });
}

TEST_F(UnusualFiles, LegacyFileThatIsNoPlainFileGivesTheDefaultsAndWritesNothing) {
    for_each_occupant(legacy_file_, root_ / "roaming", [&] {
        const auto loaded = within_patience<storage::DockSettings>(legacy_file_, storage::load_settings);
        ASSERT_TRUE(loaded) << "reading the legacy settings did not end";
        EXPECT_EQ(*loaded, storage::default_settings());
        EXPECT_FALSE(fs::exists(settings_file_));
    });
}

TEST_F(UnusualFiles, CatalogueCacheThatIsNoPlainFileIsNotUsed) {
    for_each_occupant(cache_file_, root_ / "local", [&] {
        const auto cached = within_patience<std::optional<catalog::Catalog>>(cache_file_, catalog::read_catalog_cache);
        ASSERT_TRUE(cached) << "reading the catalogue cache did not end";
        EXPECT_FALSE(*cached);
    });
}

// The bound leaves room for every real file: a file of exactly the bound is
// read, and so is one reached through a link.
TEST_F(UnusualFiles, PlainFilesUpToTheBoundAndLinksToThemAreRead) {
    std::string settings = R"({"schema":3,"language":"fr"})";
    settings.resize(storage::max_program_file_size, ' ');
    write_bytes(root_ / "elsewhere.json", settings);
    fs::create_directories(dock_);
    fs::create_symlink(root_ / "elsewhere.json", settings_file_);
    EXPECT_EQ(storage::load_settings().language, "fr");

    write_bytes(cache_file_, catalog::BUILTIN_CATALOG);
    EXPECT_TRUE(catalog::read_catalog_cache());
}

}  // namespace
