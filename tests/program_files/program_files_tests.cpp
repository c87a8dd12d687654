#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "storage/program_files.hpp"
#include "platform/fixtures.hpp"
#include "platform/platform.hpp"
#include "program_files/payloads.hpp"

namespace {

namespace storage = zelvo_dock_lib::storage;
using test_support::ScopedEnv;
using test_support::TempFolder;

std::string slurp(const std::string& path) {
    auto content = platform::read_file(path);
    return content ? *content : "<unreadable: " + content.error().text() + ">";
}

// Names in the folder that a temporary file of ours would have.
std::vector<std::string> temporary_files(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            if (std::string_view(entry->d_name).starts_with(".tmp")) names.emplace_back(entry->d_name);
        }
        ::closedir(dir);
    }
    return names;
}

// Checks `text` = `prefix` + ".tmp" + six letters or digits + closing quote.
void expect_names_temporary_file(const std::string& text, const std::string& prefix) {
    ASSERT_TRUE(text.starts_with(prefix)) << text;
    const std::string rest = text.substr(prefix.size());
    ASSERT_EQ(rest.size(), 4u + 6u + 1u) << text;
    EXPECT_TRUE(rest.starts_with(".tmp")) << text;
    EXPECT_TRUE(std::all_of(rest.begin() + 4, rest.end() - 1, [](unsigned char c) { return std::isalnum(c) != 0; })) << text;
    EXPECT_EQ(rest.back(), '"') << text;
}

// Lowers one resource limit of this process for the life of the object.
class ScopedLimit {
public:
    ScopedLimit(int resource, rlim_t soft) : resource_(resource) {
        ::getrlimit(resource_, &old_);
        rlimit lowered = old_;
        lowered.rlim_cur = soft;
        ::setrlimit(resource_, &lowered);
    }
    ~ScopedLimit() { ::setrlimit(resource_, &old_); }
    ScopedLimit(const ScopedLimit&) = delete;
    ScopedLimit& operator=(const ScopedLimit&) = delete;

private:
    int resource_;
    rlimit old_{};
};

TEST(ProgramFiles, PathsNeedLocalAppData) {
    ScopedEnv unset("LOCALAPPDATA", std::nullopt);
    for (const auto& path : {storage::local_data_root(), storage::settings_path(), storage::catalog_cache_path(), storage::downloads_dir()}) {
        ASSERT_FALSE(path);
        EXPECT_EQ(path.error(), "The local application data directory is unavailable.");
    }
}

TEST(ProgramFiles, PathsUnderLocalAppData) {
    for (const char* local : {"/home/u/AppData/Local", "/home/u/AppData/Local/"}) {
        ScopedEnv set("LOCALAPPDATA", local);
        EXPECT_EQ(storage::local_data_root(), "/home/u/AppData/Local/Zelvo Audio");
        EXPECT_EQ(storage::settings_path(), "/home/u/AppData/Local/Zelvo Audio/Dock/settings.v2.json");
        EXPECT_EQ(storage::catalog_cache_path(), "/home/u/AppData/Local/Zelvo Audio/Dock/catalog-cache.json");
        EXPECT_EQ(storage::downloads_dir(), "/home/u/AppData/Local/Zelvo Audio/Dock/Downloads");
    }
    // Forming a path touches nothing on disk.
    ScopedEnv missing("LOCALAPPDATA", "/nonexistent/zelvo");
    EXPECT_EQ(storage::settings_path(), "/nonexistent/zelvo/Zelvo Audio/Dock/settings.v2.json");
}

TEST(ProgramFiles, WriteCreatesMissingFoldersAndReplacesWhole) {
    TempFolder dir;
    ScopedEnv local("LOCALAPPDATA", dir / "Local");
    const std::string target = storage::settings_path().value();
    const std::string folder = dir / "Local/Zelvo Audio/Dock";

    for (const std::string& content : {std::string("{\"first\":\"a longer content\"}"), std::string("{}"), std::string(),
                                      std::string("bytes\0with\xFFnothing changed", 24)}) {
        ASSERT_EQ(storage::write_file_atomically(target, content), base::ok());
        EXPECT_EQ(slurp(target), content);
        EXPECT_EQ(temporary_files(folder), std::vector<std::string>{});
    }
}

struct Record {
    std::string name;
    double value = 0;
    std::optional<int> missing;
    static constexpr std::string_view json_name = "Record";
    static constexpr auto json_fields() {
        return std::tuple{base::json::field("name", &Record::name), base::json::field("value", &Record::value),
                          base::json::field("missing", &Record::missing)};
    }
};

TEST(ProgramFiles, WriteJsonFileIsCompact) {
    TempFolder dir;
    ASSERT_EQ(storage::write_json_file(dir / "r.json", Record{"x y", 2, std::nullopt}), base::ok());
    EXPECT_EQ(slurp(dir / "r.json"), R"({"name":"x y","value":2.0,"missing":null})");
}

TEST(ProgramFiles, FailuresNameTheStepAndLeaveNoTemporaryFile) {
    TempFolder dir;
    platform::File::create_new(dir / "blocker").value().write_all("in the way").value();
    ASSERT_TRUE(platform::create_directories(dir / "target/inner"));
    platform::File::create_new(dir / "target/inner/f").value();
    platform::File::create_new(dir / "read-only").value().write_all("kept").value();
    ::chmod((dir / "read-only").c_str(), 0444);

    struct Case {
        std::string target;
        std::string error;
    };
    const Case cases[] = {
        {"/", "The destination directory is invalid."},
        {"", "The destination directory is invalid."},
        {dir / "blocker/x.json", "Could not create " + dir / "blocker" + ": File exists (os error 17)"},
        {dir / "blocker/sub/x.json", "Could not create " + dir / "blocker/sub" + ": Not a directory (os error 20)"},
        {dir / "target", "Could not replace " + dir / "target" + ": Is a directory (os error 21)"},
        {dir / "read-only", "Could not replace " + dir / "read-only" + ": Permission denied (os error 13)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(storage::write_file_atomically(c.target, "new"), base::fail(c.error));
        EXPECT_EQ(temporary_files(dir.path()), std::vector<std::string>{}) << c.target;
    }
    EXPECT_EQ(slurp(dir / "blocker"), "in the way");
    EXPECT_EQ(slurp(dir / "read-only"), "kept");
    EXPECT_EQ(platform::file_type(dir / "target/inner/f"), platform::FileType::file);
}

TEST(ProgramFiles, FailedWriteKeepsTheTarget) {
    TempFolder dir;
    const std::string target = dir / "state.json";
    ASSERT_EQ(storage::write_file_atomically(target, "old"), base::ok());

    // Files may not grow past 1000 bytes: the write stops part-way.
    auto* const old_handler = ::signal(SIGXFSZ, SIG_IGN);
    base::Status result;
    {
        ScopedLimit file_size(RLIMIT_FSIZE, 1000);
        result = storage::write_file_atomically(target, std::string(5000, 'x'));
    }
    ::signal(SIGXFSZ, old_handler);

    ASSERT_FALSE(result);
    expect_names_temporary_file(result.error(), "Could not write " + target + ": File too large (os error 27) at path \"" + dir.path() + "/");
    EXPECT_EQ(slurp(target), "old");
    EXPECT_EQ(temporary_files(dir.path()), std::vector<std::string>{});
}

TEST(ProgramFiles, TemporaryFileThatCannotBeCreated) {
    TempFolder dir;
    const std::string target = dir / "state.json";
    // With the lowest free descriptor as the limit, no file can be opened.
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    base::Status result;
    {
        ScopedLimit files(RLIMIT_NOFILE, static_cast<rlim_t>(lowest_free));
        result = storage::write_file_atomically(target, "new");
    }
    ASSERT_FALSE(result);
    expect_names_temporary_file(result.error(), "Could not create a temporary file: Too many open files (os error 24) at path \"" + dir.path() + "/");
    EXPECT_EQ(platform::file_type(target), platform::FileType::none);
}

// A writer killed at any moment leaves the target whole: exactly one of the
// contents it writes, never a mix or a part.
TEST(ProgramFiles, KilledWriterNeverLeavesAPartialFile) {
    TempFolder dir;
    const std::string target = dir / "state.json";
    ASSERT_EQ(storage::write_file_atomically(target, test_support::payload(0)), base::ok());

    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> delay_us(0, 3000);
    for (int kill = 0; kill < 200; ++kill) {
        auto writer = platform::start_process({ZELVO_ATOMIC_WRITER, {target}, std::nullopt});
        ASSERT_TRUE(writer) << writer.error().text();
        char ready = 0;
        const bool started = ::read(writer->stdout_fd, &ready, 1) == 1 && ready == 'R';
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        ::kill(static_cast<pid_t>(writer->pid), SIGKILL);
        ::close(writer->stdout_fd);
        ::close(writer->stderr_fd);
        const auto code = platform::wait_process(writer->pid);
        ASSERT_TRUE(started) << "the writer failed before its first write";
        ASSERT_EQ(code, 128 + SIGKILL);

        const std::string content = slurp(target);
        bool whole = false;
        for (std::size_t i = 0; i < test_support::payload_count; ++i) whole = whole || content == test_support::payload(i);
        ASSERT_TRUE(whole) << "kill " << kill << " left " << content.size() << " bytes";

        // A killed writer cannot clean up; its temporary file goes here.
        for (const auto& name : temporary_files(dir.path())) (void)platform::remove_file(dir / name);
    }
}

// Temporary files that killed writers left behind are removed by the next
// start; only the program's own names in its own folder, and only those old
// enough that no running write can still own them.
TEST(ProgramFiles, StaleTemporaryFilesAreRemoved) {
    TempFolder dir;
    ScopedEnv local("LOCALAPPDATA", dir.path());
    const std::string dock = dir / "Zelvo Audio/Dock";
    ASSERT_TRUE(platform::create_directories(dock + "/Downloads"));
    const auto age = [&](const std::string& name, std::chrono::minutes minutes) {
        const std::filesystem::path path = dock + "/" + name;
        const auto when = std::filesystem::file_time_type::clock::now() - minutes;
        if (std::filesystem::is_symlink(path)) {
            const timespec times[2] = {{0, UTIME_OMIT}, {std::chrono::system_clock::to_time_t(
                                                             std::chrono::system_clock::now() - minutes), 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
        } else {
            std::filesystem::last_write_time(path, when);
        }
    };
    const auto file = [&](const std::string& name, std::chrono::minutes minutes) {
        std::ofstream(dock + "/" + name) << "left";
        age(name, minutes);
    };
    using std::chrono::minutes;
    const minutes stale = std::chrono::duration_cast<minutes>(storage::stale_temporary_age) + minutes(1);
    const minutes young = std::chrono::duration_cast<minutes>(storage::stale_temporary_age) - minutes(1);

    file(".tmpAb3xZ9", stale);
    file(".tmp000000", minutes(60 * 24 * 30));
    file(".tmpYoung1", young);
    file(".tmpShort", stale);
    file(".tmpLonger12", stale);
    file(".tmpAb-3xZ", stale);
    file(".tmpAb3xZ9.json", stale);
    file("settings.v2.json", stale);
    file("Downloads/.tmpAb3xZ9", stale);
    ASSERT_TRUE(platform::create_directories(dock + "/.tmpFolder"));
    age(".tmpFolder", stale);
    ASSERT_EQ(::symlink((dock + "/settings.v2.json").c_str(), (dock + "/.tmpLinked").c_str()), 0);
    age(".tmpLinked", stale);

    storage::remove_stale_temporary_files();

    std::vector<std::string> left = temporary_files(dock);
    std::ranges::sort(left);
    EXPECT_EQ(left, (std::vector<std::string>{".tmpAb-3xZ", ".tmpAb3xZ9.json", ".tmpFolder", ".tmpLinked",
                                              ".tmpLonger12", ".tmpShort", ".tmpYoung1"}));
    EXPECT_EQ(slurp(dock + "/settings.v2.json"), "left");
    EXPECT_EQ(slurp(dock + "/Downloads/.tmpAb3xZ9"), "left");

    // Without the folder, or without LOCALAPPDATA, there is nothing to do.
    ScopedEnv elsewhere("LOCALAPPDATA", dir / "nowhere");
    storage::remove_stale_temporary_files();
    ScopedEnv unset("LOCALAPPDATA", std::nullopt);
    storage::remove_stale_temporary_files();
}

}  // namespace
