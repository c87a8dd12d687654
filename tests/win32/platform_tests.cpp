// The Win32 backend of the platform interface: errors, environment, paths,
// files and libraries. Wine's system messages differ from Windows' wording,
// so only their form is checked.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <functional>

#include "platform/win32/wide.hpp"
#include "support.hpp"

namespace {

using test_support::ScopedEnv;
using test_support::TempFolder;
using win32_test::put;
using win32_test::slurp;

// For each code, text() is the system message followed by " (os error N)"; being longer than that
// suffix shows the message itself is not empty.
TEST(Win32OsError, SystemMessageThenTheCode) {
    for (const int code : {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_FILE_EXISTS, ERROR_INVALID_NAME}) {
        const platform::OsError error = platform::os_error_from_code(code);
        EXPECT_EQ(error.code, code);
        const std::string suffix = " (os error " + std::to_string(code) + ")";
        const std::string text = error.text();
        ASSERT_GT(text.size(), suffix.size());
        EXPECT_TRUE(text.ends_with(suffix)) << text;
        // The system's line break does not reach the text.
        EXPECT_EQ(error.message.find_first_of("\r\n"), std::string::npos) << error.message;
        EXPECT_FALSE(error.message.empty());
    }
    // not_found covers both ERROR_FILE_NOT_FOUND and ERROR_PATH_NOT_FOUND, and already_exists
    // covers ERROR_FILE_EXISTS and ERROR_ALREADY_EXISTS.
    EXPECT_TRUE(platform::os_error_from_code(ERROR_FILE_NOT_FOUND).not_found());
    EXPECT_TRUE(platform::os_error_from_code(ERROR_PATH_NOT_FOUND).not_found());
    EXPECT_TRUE(platform::os_error_from_code(ERROR_FILE_EXISTS).already_exists());
    EXPECT_TRUE(platform::os_error_from_code(ERROR_ALREADY_EXISTS).already_exists());
    EXPECT_FALSE(platform::os_error_from_code(ERROR_ACCESS_DENIED).not_found());

    ::SetLastError(ERROR_ACCESS_DENIED);
    EXPECT_EQ(platform::last_os_error().code, ERROR_ACCESS_DENIED);
}

// An unset variable answers nullopt while one set to the empty string answers "", so the two stay
// distinct.
TEST(Win32Environment, GivesOnlyWhatIsSetAndChildrenSeeIt) {
    {
        ScopedEnv unset("ZELVO_TEST_VARIABLE", std::nullopt);
        EXPECT_EQ(platform::get_env("ZELVO_TEST_VARIABLE"), std::nullopt);
    }
    {
        ScopedEnv empty("ZELVO_TEST_VARIABLE", "");
        EXPECT_EQ(platform::get_env("ZELVO_TEST_VARIABLE"), std::optional<std::string>(""));
    }
    const std::string value = "C:\\Users\\J\xC3\xBCrgen \xE6\x97\xA5\\AppData\\Local";
    ScopedEnv set("ZELVO_TEST_VARIABLE", value);
    EXPECT_EQ(platform::get_env("ZELVO_TEST_VARIABLE"), std::optional<std::string>(value));
    // Names are not case-sensitive on Windows.
    EXPECT_EQ(platform::get_env("zelvo_test_variable"), std::optional<std::string>(value));
    // The name is 19 characters, a NUL and "X", 21 in all; it must answer nothing rather than the
    // value of the name before the NUL.
    EXPECT_EQ(platform::get_env(std::string("ZELVO_TEST_VARIABLE\0X", 21)), std::nullopt);
}

// The fallbacks are fixed paths. Both separators are accepted when reading, but the one produced
// is the backslash.
TEST(Win32Environment, WindowsFallbacksAndSeparator) {
    EXPECT_EQ(platform::public_folder_fallback(), "C:\\Users\\Public");
    EXPECT_EQ(platform::common_program_files_fallback(), "C:\\Program Files\\Common Files");
    EXPECT_EQ(platform::path_separator(), '\\');
    EXPECT_TRUE(platform::is_path_separator('\\'));
    EXPECT_TRUE(platform::is_path_separator('/'));
}

// A backslash is inserted only when the base does not already end in a separator, so "C:/x/" keeps
// its '/' and "C:\" gives "C:\y"; an empty base gives the component alone.
TEST(Win32Paths, Join) {
    struct Case {
        const char* base;
        const char* component;
        const char* joined;
    };
    for (const Case& c : {Case{"C:\\x", "y", "C:\\x\\y"}, Case{"C:\\x\\", "y", "C:\\x\\y"},
                          Case{"C:/x/", "y", "C:/x/y"}, Case{"", "y", "y"}, Case{"C:\\", "y", "C:\\y"},
                          Case{"a b", "c d", "a b\\c d"}}) {
        EXPECT_EQ(platform::join_path(c.base, c.component), c.joined) << c.base << " + " << c.component;
    }
}

// parent_path answers nullopt for a root (a drive, "C:", "\", a share, "\\?\C:\") and for the
// empty path. A trailing separator is dropped first, so "C:\a\b\" has parent "C:\a" and name "b".
// A bare name's parent is the empty string, not nullopt, and "C:a" keeps "C:" as its parent.
TEST(Win32Paths, ParentAndFileName) {
    struct Case {
        const char* path;
        std::optional<std::string> parent;
        const char* name;
    };
    const std::vector<Case> cases = {
        {"C:\\a\\b", "C:\\a", "b"},
        {"C:\\a\\b\\", "C:\\a", "b"},
        {"C:\\a", "C:\\", "a"},
        {"C:/a/b", "C:/a", "b"},
        {"C:\\", std::nullopt, ""},
        {"C:", std::nullopt, ""},
        {"C:a", "C:", "a"},
        {"a", "", "a"},
        {"a\\b", "a", "b"},
        {"\\a", "\\", "a"},
        {"\\", std::nullopt, ""},
        {"", std::nullopt, ""},
        {"\\\\server\\share\\x", "\\\\server\\share\\", "x"},
        {"\\\\server\\share\\", std::nullopt, ""},
        {"\\\\server\\share", std::nullopt, ""},
        {"\\\\?\\C:\\x", "\\\\?\\C:\\", "x"},
        {"\\\\?\\C:\\", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::parent_path(c.path), c.parent) << c.path;
        EXPECT_EQ(platform::file_name(c.path), c.name) << c.path;
    }
}

// The first file ends with its block, so the second create_new meets a closed, existing file. It
// must fail with ERROR_FILE_EXISTS and leave "first" untruncated.
TEST(Win32Files, CreateNewNeverOpensAnExistingFile) {
    TempFolder dir;
    const std::string path = dir / "new";
    {
        auto file = platform::File::create_new(path);
        ASSERT_TRUE(file) << file.error().text();
        ASSERT_TRUE(file->write_all("first"));
        ASSERT_TRUE(file->flush());
    }
    auto again = platform::File::create_new(path);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, ERROR_FILE_EXISTS);
    EXPECT_TRUE(again.error().already_exists());
    EXPECT_EQ(slurp(path), "first");
}

// The temporary file is still open when replace_file moves it over the target; it is closed only
// afterwards. Its temporary attribute is cleared before the move, and the temporary name is gone
// after it.
TEST(Win32Files, OpenTemporaryFileCanBeMovedOverTheTarget) {
    TempFolder dir;
    put(dir / "target", "old");
    auto file = platform::File::create_new(dir / ".tmpABCDEF");
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write_all("new"));
    ASSERT_TRUE(platform::set_temporary_attribute(dir / ".tmpABCDEF", false));
    auto moved = platform::replace_file(dir / ".tmpABCDEF", dir / "target");
    ASSERT_TRUE(moved) << moved.error().text();
    file->close();
    EXPECT_EQ(slurp(dir / "target"), "new");
    EXPECT_EQ(platform::file_type(dir / ".tmpABCDEF"), platform::FileType::none);
}

// A folder as the target is refused with ERROR_ACCESS_DENIED, and the source keeps its content.
TEST(Win32Files, ReplaceFailsOverAFolder) {
    TempFolder dir;
    put(dir / "from", "x");
    ASSERT_TRUE(platform::create_directories(dir / "folder"));
    auto moved = platform::replace_file(dir / "from", dir / "folder");
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().code, ERROR_ACCESS_DENIED);
    EXPECT_EQ(slurp(dir / "from"), "x");
}

TEST(Win32Files, FoldersTreesAndTypes) {
    TempFolder dir;
    const std::string deep = dir / "a\\b c\\d\xC3\xA9";
    ASSERT_TRUE(platform::create_directories(deep));
    // Creating folders that already exist succeeds.
    EXPECT_TRUE(platform::create_directories(deep));  // already there
    EXPECT_EQ(platform::file_type(deep), platform::FileType::directory);
    put(platform::join_path(deep, "f\xE6\x97\xA5.txt"), "content");
    EXPECT_EQ(platform::file_type(platform::join_path(deep, "f\xE6\x97\xA5.txt")), platform::FileType::file);
    EXPECT_EQ(slurp(platform::join_path(deep, "f\xE6\x97\xA5.txt")), "content");

    put(dir / "blocker", "in the way");
    // A file standing where a folder of the path should be makes the creation fail.
    auto blocked = platform::create_directories(dir / "blocker\\inner");
    EXPECT_FALSE(blocked);

    ASSERT_TRUE(platform::remove_tree(dir / "a"));
    EXPECT_EQ(platform::file_type(dir / "a"), platform::FileType::none);
    // A second removal of the tree, or of the file, fails with not_found, and so does reading the
    // removed file.
    auto gone = platform::remove_tree(dir / "a");
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().not_found());
    ASSERT_TRUE(platform::remove_file(dir / "blocker"));
    EXPECT_TRUE(platform::remove_file(dir / "blocker").error().not_found());
    EXPECT_TRUE(platform::read_file(dir / "blocker").error().not_found());
}

// A folder link inside the tree is removed, never entered: what it leads
// to keeps its content. (Wine takes a Unix link for its target when asked to
// remove it, so there the link stays behind and the removal answers the
// system's refusal of it; everything else is removed all the same.)
TEST(Win32Files, RemoveTreeRemovesAFolderLinkWithoutFollowingIt) {
    // ZELVO_LINK_FIXTURE holds tree\link, a folder link, and target, the folder it leads to, with
    // kept.txt and inner\deeper.txt.
    const std::string fixture = ZELVO_LINK_FIXTURE;
    const std::string tree = fixture + "\\tree";
    const std::string link = tree + "\\link";
    const DWORD link_attributes = ::GetFileAttributesW(platform::win32::widen(link).value().c_str());
    // ctest makes the link before this test runs; without it nothing here
    // would be tested.
    ASSERT_NE(link_attributes, INVALID_FILE_ATTRIBUTES)
        << "no folder link at " << link << " (ctest makes it first: win32_link_fixture)";
    // Both bits are required, so the entry is a link to a folder and not a plain folder or a file
    // link.
    ASSERT_EQ(link_attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY),
              static_cast<DWORD>(FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY));
    ASSERT_TRUE(platform::create_directories(tree + "\\sub"));
    put(tree + "\\sub\\file.txt", "x");
    put(tree + "\\top.txt", "y");

    const auto removed = platform::remove_tree(tree);
    // Whichever way the removal ends, the link's target keeps both files, so the link was never
    // entered.
    EXPECT_EQ(slurp(fixture + "\\target\\kept.txt"), "kept");
    EXPECT_EQ(slurp(fixture + "\\target\\inner\\deeper.txt"), "deeper");
    if (removed) {
        EXPECT_EQ(platform::file_type(tree), platform::FileType::none);
    } else {
        // When the removal fails, only the link may remain and the error must be
        // ERROR_DIR_NOT_EMPTY.
        EXPECT_EQ(removed.error().code, ERROR_DIR_NOT_EMPTY) << removed.error().text();
        EXPECT_EQ(win32_test::listing(tree), std::vector<std::string>{"link"});
    }
}

// Read-only files and folders inside are removed; a file that cannot be
// removed (held open without sharing its deletion) leaves the rest removed
// and its own Windows error as the answer.
TEST(Win32Files, RemoveTreeRemovesReadOnlyEntriesAndAnswersTheSystemsError) {
    TempFolder dir;
    const std::string tree = dir / "tree";
    ASSERT_TRUE(platform::create_directories(tree + "\\sub"));
    put(tree + "\\read-only.txt", "r");
    put(tree + "\\sub\\read-only.txt", "r");
    // Both files and the sub folder are made read-only, so remove_tree must clear the attribute on
    // folders as well as files.
    for (const auto& path : {tree + "\\read-only.txt", tree + "\\sub\\read-only.txt", tree + "\\sub"}) {
        ASSERT_TRUE(::SetFileAttributesW(platform::win32::widen(path).value().c_str(), FILE_ATTRIBUTE_READONLY)) << path;
    }
    const auto removed = platform::remove_tree(tree);
    ASSERT_TRUE(removed) << removed.error().text();
    EXPECT_EQ(platform::file_type(tree), platform::FileType::none);

    ASSERT_TRUE(platform::create_directories(tree + "\\sub"));
    put(tree + "\\sub\\gone.txt", "g");
    put(tree + "\\held.txt", "h");
    // The file is opened with FILE_SHARE_READ only and no delete sharing, so deleting it meets
    // ERROR_SHARING_VIOLATION while the handle lives, until the test ends.
    const platform::win32::Handle held(::CreateFileW(platform::win32::widen(tree + "\\held.txt").value().c_str(),
                                                     GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                                     FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(held.valid());
    const auto refused = platform::remove_tree(tree);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ERROR_SHARING_VIOLATION) << refused.error().text();
    // Everything but the held file, sub\gone.txt and sub included, was still removed.
    EXPECT_EQ(win32_test::listing(tree), std::vector<std::string>{"held.txt"});
}

// The bound is the largest size read: the 10-byte file reads with a bound of 10, and fails with
// ERROR_FILE_TOO_LARGE with a bound of 9. A folder, a missing file and the NUL device are all
// refused.
TEST(Win32Files, ReadFileOnlyRegularFilesUpToTheBound) {
    TempFolder dir;
    put(dir / "ten", "0123456789");
    ASSERT_TRUE(platform::create_directories(dir / "folder"));
    EXPECT_EQ(platform::read_file(dir / "ten", 10), std::string("0123456789"));
    struct Case {
        std::string path;
        std::size_t bound;
    };
    for (const Case& c : {Case{dir / "ten", 9}, Case{dir / "folder", 100}, Case{dir / "missing", 100},
                          Case{"NUL", 100}}) {
        EXPECT_FALSE(platform::read_file(c.path, c.bound)) << c.path;
    }
    EXPECT_EQ(platform::read_file(dir / "ten", 9).error().code, ERROR_FILE_TOO_LARGE);
    EXPECT_TRUE(platform::read_file(dir / "missing").error().not_found());
}

TEST(Win32Files, ListDirectoryGivesNamesAndKinds) {
    TempFolder dir;
    put(dir / "f\xC3\xA9.txt", "x");
    ASSERT_TRUE(platform::create_directories(dir / "sub"));
    auto entries = platform::list_directory(dir.path());
    ASSERT_TRUE(entries) << entries.error().text();
    std::vector<std::pair<std::string, platform::FileType>> seen;
    for (const auto& entry : *entries) seen.emplace_back(entry.name, entry.type);
    // The listing's order is not checked, so the pairs are sorted before being compared.
    std::sort(seen.begin(), seen.end());
    EXPECT_THAT(seen, testing::ElementsAre(std::pair<std::string, platform::FileType>{"f\xC3\xA9.txt", platform::FileType::file},
                                           std::pair<std::string, platform::FileType>{"sub", platform::FileType::directory}));
    // Both entries were just created, so whichever comes first must have a modification time
    // within an hour of now, in either direction.
    const auto age = std::chrono::system_clock::now() - entries->front().modified;
    EXPECT_LT(std::chrono::abs(age), std::chrono::hours(1));
    EXPECT_TRUE(platform::list_directory(dir / "missing").error().not_found());
}

// Every call that takes a path refuses one holding a NUL instead of acting
// on the shorter path before it.
TEST(Win32Files, PathsHoldingANulAreRefused) {
    TempFolder dir;
    put(dir / "short", "kept");
    ASSERT_TRUE(platform::create_directories(dir / "folder"));
    // Strings built with explicit lengths keep the NUL, so each path is a real name followed by a
    // NUL and more text.
    const std::string file = dir / std::string("short\0.txt", 10);
    const std::string folder = dir / std::string("folder\0x", 8);
    const std::string program = win32_test::child_program + std::string("\0x", 2);

    const std::vector<std::pair<std::string, std::function<bool()>>> calls = {
        {"read_file", [&] { return platform::read_file(file).has_value(); }},
        {"list_directory", [&] { return platform::list_directory(folder).has_value(); }},
        {"set_env", [&] { return platform::set_env(std::string("ZELVO\0X", 7), "v").has_value(); }},
        {"remove_file", [&] { return platform::remove_file(file).has_value(); }},
        {"remove_tree", [&] { return platform::remove_tree(folder).has_value(); }},
        {"create_directories", [&] { return platform::create_directories(folder + "\\new").has_value(); }},
        {"replace_file from", [&] { return platform::replace_file(file, dir / "other").has_value(); }},
        {"replace_file to", [&] { return platform::replace_file(dir / "short", file).has_value(); }},
        {"mark_executable", [&] { return platform::mark_executable(file).has_value(); }},
        {"set_temporary_attribute", [&] { return platform::set_temporary_attribute(file, true).has_value(); }},
        {"create_new", [&] { return platform::File::create_new(dir / std::string("n\0x", 3)).has_value(); }},
        {"create_truncate", [&] { return platform::File::create_truncate(file).has_value(); }},
        {"Library::open", [&] { return platform::Library::open(std::string(ZELVO_TEST_MODULE) + '\0').has_value(); }},
        {"run_process", [&] { return platform::run_process({program, {}, std::nullopt}).has_value(); }},
        {"run_process folder",
         [&] { return platform::run_process({win32_test::child_program, {"cwd"}, folder}).has_value(); }},
        {"run_process argument",
         [&] { return platform::run_process(win32_test::child({"args", std::string("a\0b", 3)})).has_value(); }},
        {"start_detached", [&] { return platform::start_detached({program, {}, std::nullopt}).has_value(); }},
    };
    // Each call must fail rather than act on the path before the NUL.
    for (const auto& [name, call] : calls) EXPECT_FALSE(call()) << name;
    // The checks below show that nothing was created, removed or changed: no file, folder\new or
    // other appeared, and short and folder remain as they were.
    EXPECT_EQ(platform::file_type(file), platform::FileType::none);
    EXPECT_EQ(slurp(dir / "short"), "kept");
    EXPECT_EQ(platform::file_type(dir / "folder"), platform::FileType::directory);
    EXPECT_EQ(platform::file_type(dir / "folder\\new"), platform::FileType::none);
    EXPECT_EQ(platform::file_type(dir / "other"), platform::FileType::none);
}

TEST(Win32Program, ExecutablePathIsTheFullPathOfThisProgram) {
    auto path = platform::executable_path();
    ASSERT_TRUE(path) << path.error().text();
    EXPECT_TRUE(path->ends_with("\\win32_tests.exe")) << *path;
    // Characters 1 and 2 being ":\" shows a full path with a drive letter, not a relative one.
    EXPECT_EQ(path->substr(1, 2), ":\\") << *path;
}

TEST(Win32Library, LoadsByFullPathOnly) {
    auto library = platform::Library::open(ZELVO_TEST_MODULE);
    ASSERT_TRUE(library) << library.error().text();
    // The returned address is cast to the exported function's type, int with no arguments, before
    // it is called.
    auto answer = reinterpret_cast<int (*)()>(library->symbol("zelvo_test_answer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    EXPECT_EQ(library->symbol("zelvo_no_such_symbol"), nullptr);

    TempFolder dir;
    put(dir / "not-a-library.dll", "plain text");
    struct Case {
        std::string path;
        int code;
    };
    // A bare file name is refused with ERROR_INVALID_PARAMETER rather than searched for; a missing
    // file gives ERROR_MOD_NOT_FOUND and a text file ERROR_BAD_EXE_FORMAT.
    for (const Case& c : {Case{"zelvo_test_module.dll", ERROR_INVALID_PARAMETER},
                          Case{dir / "missing.dll", ERROR_MOD_NOT_FOUND},
                          Case{dir / "not-a-library.dll", ERROR_BAD_EXE_FORMAT}}) {
        auto refused = platform::Library::open(c.path);
        ASSERT_FALSE(refused) << c.path;
        EXPECT_EQ(refused.error().code, c.code) << c.path;
    }
}

}  // namespace
