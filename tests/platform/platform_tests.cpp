#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <string>

#include "platform/fixtures.hpp"
#include "platform/platform.hpp"

namespace {

using test_support::ScopedEnv;
using test_support::TempFolder;

std::string slurp(const std::string& path) {
    auto content = platform::read_file(path);
    return content ? *content : "<unreadable: " + content.error().text() + ">";
}

void put(const std::string& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }

TEST(OsError, RendersSystemMessageAndCode) {
    struct Case {
        int code;
        const char* text;
    };
    for (const Case& c : {Case{ENOENT, "No such file or directory (os error 2)"},
                          Case{EACCES, "Permission denied (os error 13)"},
                          Case{EISDIR, "Is a directory (os error 21)"}}) {
        EXPECT_EQ(platform::os_error_from_code(c.code).text(), c.text);
    }
    EXPECT_TRUE(platform::os_error_from_code(ENOENT).not_found());
    EXPECT_TRUE(platform::os_error_from_code(EEXIST).already_exists());
    EXPECT_FALSE(platform::os_error_from_code(EACCES).not_found());
}

TEST(Environment, GivesOnlyWhatIsSet) {
    {
        ScopedEnv unset("ZELVO_TEST_VARIABLE", std::nullopt);
        EXPECT_EQ(platform::get_env("ZELVO_TEST_VARIABLE"), std::nullopt);
    }
    {
        ScopedEnv empty("ZELVO_TEST_VARIABLE", "");
        EXPECT_EQ(platform::get_env("ZELVO_TEST_VARIABLE"), std::optional<std::string>(""));
    }
    ScopedEnv set("ZELVO_TEST_VARIABLE", "C:\\some value");
    EXPECT_EQ(platform::get_env("ZELVO_TEST_VARIABLE"), std::optional<std::string>("C:\\some value"));
}

TEST(Paths, Join) {
    struct Case {
        const char* base;
        const char* component;
        const char* joined;
    };
    for (const Case& c : {Case{"/a", "b", "/a/b"}, Case{"/a/", "b", "/a/b"}, Case{"/", "b", "/b"},
                          Case{"", "b", "b"}, Case{"a b", "c d", "a b/c d"}, Case{"/a//", "b", "/a//b"},
                          Case{"C:\\x", "y", "C:\\x/y"}}) {
        EXPECT_EQ(platform::join_path(c.base, c.component), c.joined) << c.base << " + " << c.component;
    }
}

TEST(Paths, ParentAndFileName) {
    struct Case {
        const char* path;
        std::optional<std::string> parent;
        const char* name;
    };
    const Case cases[] = {
        {"/a/b/c.json", "/a/b", "c.json"}, {"/a/b/", "/a", "b"}, {"/a", "/", "a"},     {"a//b", "a", "b"},
        {"name", "", "name"},              {"/", std::nullopt, ""}, {"//", std::nullopt, ""}, {"", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::parent_path(c.path), c.parent) << c.path;
        EXPECT_EQ(platform::file_name(c.path), c.name) << c.path;
    }
}

TEST(Files, CreateNewNeverOpensAnExistingFile) {
    TempFolder dir;
    const std::string path = dir / "f";
    {
        auto file = platform::File::create_new(path);
        ASSERT_TRUE(file) << file.error().text();
        ASSERT_TRUE(file->write_all("first"));
        ASSERT_TRUE(file->flush());
    }
    auto again = platform::File::create_new(path);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().already_exists());
    EXPECT_EQ(slurp(path), "first");

    auto truncated = platform::File::create_truncate(path);
    ASSERT_TRUE(truncated);
    ASSERT_TRUE(truncated->write_all("2"));
    truncated->close();
    EXPECT_FALSE(truncated->is_open());
    EXPECT_EQ(slurp(path), "2");
}

TEST(Files, ReplaceFile) {
    TempFolder dir;
    put(dir / "from", "new");
    put(dir / "to", "old");
    ASSERT_TRUE(platform::replace_file(dir / "from", dir / "to"));
    EXPECT_EQ(slurp(dir / "to"), "new");
    EXPECT_EQ(platform::file_type(dir / "from"), platform::FileType::none);

    // Like the replacing move on Windows, it never replaces a folder.
    put(dir / "from", "newer");
    ASSERT_TRUE(platform::create_directories(dir / "folder/inner"));
    auto moved = platform::replace_file(dir / "from", dir / "folder");
    ASSERT_FALSE(moved);
    EXPECT_EQ(slurp(dir / "from"), "newer");
}

TEST(Files, CreateDirectories) {
    TempFolder dir;
    ASSERT_TRUE(platform::create_directories(dir / "a/b/c"));
    EXPECT_EQ(platform::file_type(dir / "a/b/c"), platform::FileType::directory);
    EXPECT_TRUE(platform::create_directories(dir / "a/b/c")) << "an existing folder is fine";
    EXPECT_TRUE(platform::create_directories(dir / "a/b/c/")) << "a trailing separator is fine";

    put(dir / "file", "x");
    auto over_file = platform::create_directories(dir / "file");
    ASSERT_FALSE(over_file);
    EXPECT_EQ(over_file.error().code, EEXIST);
    auto below_file = platform::create_directories(dir / "file/sub/deeper");
    ASSERT_FALSE(below_file);
    EXPECT_EQ(below_file.error().code, ENOTDIR);
}

TEST(Files, RemoveTreeAndRemoveFile) {
    TempFolder dir;
    ASSERT_TRUE(platform::create_directories(dir / "tree/a/b"));
    put(dir / "tree/a/b/f", "x");
    put(dir / "outside", "kept");
    ASSERT_EQ(::symlink((dir / "outside").c_str(), (dir / "tree/link").c_str()), 0);

    ASSERT_TRUE(platform::remove_tree(dir / "tree"));
    EXPECT_EQ(platform::file_type(dir / "tree"), platform::FileType::none);
    EXPECT_EQ(slurp(dir / "outside"), "kept") << "a link is removed, not followed";

    auto missing = platform::remove_tree(dir / "tree");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().not_found());

    ASSERT_TRUE(platform::remove_file(dir / "outside"));
    EXPECT_TRUE(platform::remove_file(dir / "outside").error().not_found());
    EXPECT_TRUE(platform::read_file(dir / "outside").error().not_found());
}

TEST(Files, MarkExecutable) {
    TempFolder dir;
    put(dir / "tool", "#!/bin/sh\n");
    ASSERT_EQ(::chmod((dir / "tool").c_str(), 0640), 0);
    ASSERT_TRUE(platform::mark_executable(dir / "tool"));
    struct stat info {};
    ASSERT_EQ(::stat((dir / "tool").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0750u);
    EXPECT_TRUE(platform::set_temporary_attribute(dir / "tool", true));
}

TEST(Program, ExecutablePath) {
    auto path = platform::executable_path();
    ASSERT_TRUE(path) << path.error().text();
    EXPECT_EQ(path->front(), '/');
    EXPECT_EQ(platform::file_name(*path), "platform_tests");
}

TEST(Library, LoadsByFullPathOnly) {
    auto library = platform::Library::open(ZELVO_TEST_MODULE);
    ASSERT_TRUE(library) << library.error().text();
    EXPECT_TRUE(library->loaded());
    auto* answer = reinterpret_cast<int (*)()>(library->symbol("zelvo_test_answer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    EXPECT_EQ(library->symbol("zelvo_no_such_symbol"), nullptr);

    const std::string name = platform::file_name(ZELVO_TEST_MODULE);
    for (const std::string& relative : {name, "./" + name, std::string()}) {
        auto refused = platform::Library::open(relative);
        ASSERT_FALSE(refused) << relative;
        EXPECT_EQ(refused.error().text(), "Invalid argument (os error 22)");
    }

    TempFolder dir;
    EXPECT_TRUE(platform::Library::open(dir / "missing.so").error().not_found());
    put(dir / "text.so", "not a library");
    auto not_library = platform::Library::open(dir / "text.so");
    ASSERT_FALSE(not_library);
    EXPECT_EQ(not_library.error().code, ENOEXEC);
}

}  // namespace
