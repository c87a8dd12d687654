// The platform calls given what a hostile or broken environment hands them:
// texts with a NUL character inside, and paths that name something other
// than a plain file.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "platform/fixtures.hpp"
#include "platform/platform.hpp"

namespace {

using namespace std::string_literals;
using test_support::TempFolder;

void put(const std::string& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }

// The path with a NUL and more text after it: cut at the NUL, it would name
// `path` itself.
std::string with_nul(const std::string& path) { return path + "\0/elsewhere"s; }

// Every call that takes a path, a program or an argument refuses a text that
// holds a NUL instead of acting on the shorter text before it.
TEST(NulCharacter, EveryCallThatTakesATextRefusesIt) {
    TempFolder dir;
    const std::string file = dir / "file";
    const std::string folder = dir / "folder";
    const std::string fresh = dir / "fresh";
    put(file, "kept");
    ASSERT_TRUE(platform::create_directories(folder));
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);

    const platform::ProcessSpec touch{ZELVO_TEST_CHILD, {"touch", with_nul(fresh)}, std::nullopt};
    const platform::ProcessSpec bad_program{with_nul(ZELVO_TEST_CHILD), {"touch", fresh}, std::nullopt};
    const platform::ProcessSpec bad_folder{ZELVO_TEST_CHILD, {"touch", fresh}, with_nul(dir.path())};

    const auto status_of = [](const auto& result) -> platform::OsStatus {
        if (result) return {};
        return std::unexpected(result.error());
    };
    struct Case {
        const char* call;
        std::function<platform::OsStatus()> run;
    };
    const std::vector<Case> cases = {
        {"create_directories", [&] { return platform::create_directories(with_nul(fresh)); }},
        {"read_file", [&] { return status_of(platform::read_file(with_nul(file))); }},
        {"list_directory", [&] { return status_of(platform::list_directory(with_nul(folder))); }},
        {"remove_file", [&] { return platform::remove_file(with_nul(file)); }},
        {"remove_tree", [&] { return platform::remove_tree(with_nul(folder)); }},
        {"replace_file from", [&] { return platform::replace_file(with_nul(file), fresh); }},
        {"replace_file to", [&] { return platform::replace_file(fresh, with_nul(file)); }},
        {"mark_executable", [&] { return platform::mark_executable(with_nul(file)); }},
        {"set_temporary_attribute", [&] { return platform::set_temporary_attribute(with_nul(file), false); }},
        {"File::create_new", [&] { return status_of(platform::File::create_new(with_nul(fresh))); }},
        {"File::create_truncate", [&] { return status_of(platform::File::create_truncate(with_nul(file))); }},
        {"Library::open", [&] { return status_of(platform::Library::open(with_nul(ZELVO_TEST_MODULE))); }},
        {"run_process argument", [&] { return status_of(platform::run_process(touch)); }},
        {"run_process program", [&] { return status_of(platform::run_process(bad_program)); }},
        {"run_process working folder", [&] { return status_of(platform::run_process(bad_folder)); }},
        {"start_process", [&] { return status_of(platform::start_process(touch)); }},
        {"run_process_inheriting_output", [&] { return status_of(platform::run_process_inheriting_output(touch)); }},
        {"start_detached", [&] { return platform::start_detached(touch); }},
    };
    const std::string expected = platform::nul_character_error().text();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        const platform::OsStatus status = c.run();
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().text(), expected);
    }
    EXPECT_EQ(expected, "A path or argument holds a NUL character (os error 22)");

    // Nothing happened to what the shorter texts name.
    EXPECT_EQ(platform::file_type(with_nul(file)), platform::FileType::none);
    EXPECT_EQ(platform::file_type(with_nul(folder)), platform::FileType::none);
    EXPECT_EQ(platform::get_env("PATH\0X"s), std::nullopt);
    EXPECT_EQ(platform::read_file(file).value_or(""), "kept");
    EXPECT_EQ(platform::file_type(folder), platform::FileType::directory);
    EXPECT_EQ(platform::file_type(fresh), platform::FileType::none);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
}

// Reading waits for nothing and reads no more than its bound: only a regular
// file is read, links followed.
TEST(ReadFile, OnlyRegularFilesUpToTheBound) {
    TempFolder dir;
    put(dir / "ten", "0123456789");
    ASSERT_EQ(::symlink((dir / "ten").c_str(), (dir / "link").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    ASSERT_EQ(::symlink("/dev/zero", (dir / "zero").c_str()), 0);
    ASSERT_TRUE(platform::create_directories(dir / "folder"));

    EXPECT_EQ(platform::read_file(dir / "ten", 10).value_or("<error>"), "0123456789");
    EXPECT_EQ(platform::read_file(dir / "link", 10).value_or("<error>"), "0123456789");
    EXPECT_EQ(platform::read_file(dir / "ten").value_or("<error>"), "0123456789") << "no bound given";

    struct Case {
        const char* name;
        std::size_t bound;
        int code;
    };
    for (const Case& c : {Case{"ten", 9, EFBIG}, Case{"link", 9, EFBIG}, Case{"pipe", 100, EINVAL},
                          Case{"zero", 100, EINVAL}, Case{"folder", 100, EISDIR}, Case{"missing", 100, ENOENT}}) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / c.name;
        auto pending = std::async(std::launch::async, [&] { return platform::read_file(path, c.bound); });
        if (pending.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            // Let a reader stuck in the pipe go, so that the test ends.
            const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
            (void)pending.get();
            FAIL() << "reading did not end";
        }
        const auto read = pending.get();
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().code, c.code) << read.error().text();
    }
}

TEST(ListDirectory, EntriesWithTheirKindWithoutFollowingLinks) {
    TempFolder dir;
    put(dir / "file", "x");
    ASSERT_TRUE(platform::create_directories(dir / "folder"));
    ASSERT_EQ(::symlink((dir / "file").c_str(), (dir / "link").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    const auto an_hour_ago = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
    std::filesystem::last_write_time(dir / "file", an_hour_ago);

    auto entries = platform::list_directory(dir.path());
    ASSERT_TRUE(entries) << entries.error().text();
    std::ranges::sort(*entries, {}, &platform::DirectoryEntry::name);
    ASSERT_EQ(entries->size(), 4u);
    const std::vector<std::pair<std::string, platform::FileType>> expected = {
        {"file", platform::FileType::file},
        {"folder", platform::FileType::directory},
        {"link", platform::FileType::other},
        {"pipe", platform::FileType::other},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ((*entries)[i].name, expected[i].first);
        EXPECT_EQ((*entries)[i].type, expected[i].second) << expected[i].first;
    }
    const auto now = std::chrono::system_clock::now();
    const auto age = now - (*entries)[0].modified;
    EXPECT_GT(age, std::chrono::minutes(59));
    EXPECT_LT(age, std::chrono::minutes(61));
    EXPECT_LT(now - (*entries)[1].modified, std::chrono::minutes(1));

    EXPECT_EQ(platform::list_directory(dir / "missing").error().code, ENOENT);
    EXPECT_EQ(platform::list_directory(dir / "file").error().code, ENOTDIR);
}

}  // namespace
