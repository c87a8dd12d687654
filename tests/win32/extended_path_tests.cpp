// Paths past MAX_PATH, and names that Windows' own path rules would rewrite
// (a trailing dot or blank, device names such as CON): the file calls reach
// them through the extended-length form.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>

#include <set>

#include "platform/win32/extended_path.hpp"
#include "platform/win32/wide.hpp"
#include "storage/program_files.hpp"
#include "support.hpp"

namespace {

using test_support::TempFolder;
using win32_test::literal_path;

TEST(Win32ExtendedPath, AbsolutePathsAreNormalisedAndPrefixedRelativeOnesStay) {
    struct Case {
        const char* path;
        const wchar_t* form;
    };
    // For shares the "UNC\server\share" part acts as the root, so "\\server\share\..\x" keeps the
    // share and gives \\?\UNC\server\share\x.
    const Case cases[] = {
        {"C:\\a\\b", L"\\\\?\\C:\\a\\b"},
        {"c:/a/b", L"\\\\?\\c:\\a\\b"},
        {"C:\\a\\b\\", L"\\\\?\\C:\\a\\b\\"},
        {"C:\\a\\.\\b\\..\\c", L"\\\\?\\C:\\a\\c"},
        {"C:\\a\\\\b//c", L"\\\\?\\C:\\a\\b\\c"},
        {"C:\\a\\b\\.", L"\\\\?\\C:\\a\\b"},
        {"C:\\..\\..\\a", L"\\\\?\\C:\\a"},
        {"C:\\a\\..", L"\\\\?\\C:\\"},
        {"C:\\", L"\\\\?\\C:\\"},
        // Names the system's normalisation would rewrite are kept as they are.
        {"C:\\x\\ends with a dot.", L"\\\\?\\C:\\x\\ends with a dot."},
        {"C:\\x\\ends with a blank ", L"\\\\?\\C:\\x\\ends with a blank "},
        {"C:\\x\\CON", L"\\\\?\\C:\\x\\CON"},
        {"C:\\x\\aux.txt", L"\\\\?\\C:\\x\\aux.txt"},
        {"C:\\x\\...", L"\\\\?\\C:\\x\\..."},
        {"C:\\Users\\J\xC3\xBCrgen\\\xE6\x97\xA5", L"\\\\?\\C:\\Users\\J\u00FCrgen\\\u65E5"},
        // Shares.
        {"\\\\server\\share\\a\\..\\b", L"\\\\?\\UNC\\server\\share\\b"},
        {"//server/share/a/b", L"\\\\?\\UNC\\server\\share\\a\\b"},
        {"\\\\server\\share\\..\\x", L"\\\\?\\UNC\\server\\share\\x"},
        {"\\\\server\\share\\", L"\\\\?\\UNC\\server\\share\\"},
        {"\\\\server\\share", L"\\\\?\\UNC\\server\\share"},
        // Kept as they are: already in the system's own forms, an incomplete
        // share, and relative paths, which the system resolves.
        {"\\\\?\\C:\\a\\..\\b.", L"\\\\?\\C:\\a\\..\\b."},
        {"\\\\?\\UNC\\server\\share\\a", L"\\\\?\\UNC\\server\\share\\a"},
        {"\\\\.\\pipe\\name", L"\\\\.\\pipe\\name"},
        {"\\\\server", L"\\\\server"},
        {"\\\\server\\", L"\\\\server\\"},
        {"a\\b", L"a\\b"},
        {"..\\a\\.\\b", L"..\\a\\.\\b"},
        {"C:a\\b", L"C:a\\b"},
        {"\\a\\b", L"\\a\\b"},
        {"NUL", L"NUL"},
        {"", L""},
    };
    // The ASSERT stops at a refused path, naming it, before the empty result would be
    // dereferenced.
    for (const Case& c : cases) {
        const auto form = platform::win32::file_call_path(c.path);
        ASSERT_TRUE(form) << c.path;
        EXPECT_EQ(*form, c.form) << c.path;
    }
    // The length 6 keeps the NUL inside the string; the call must refuse the whole path rather
    // than act on "C:\a" before it.
    EXPECT_FALSE(platform::win32::file_call_path(std::string("C:\\a\0b", 6)));
    // A lone 0xFF byte is not valid UTF-8, so no wide form can be made and the call answers
    // nothing.
    EXPECT_FALSE(platform::win32::file_call_path("C:\\\xFF"));
}

// Makes a folder or an empty file by its literal extended-length path,
// with the system's calls alone.
void make_folder(const std::string& path) {
    // The extended-length path goes straight to the system, so names such as CON or "Folder." are
    // created exactly as written. An ASSERT inside a void helper ends only the helper, not the
    // calling test.
    ASSERT_TRUE(::CreateDirectoryW(literal_path(path).c_str(), nullptr)) << path << ": " << ::GetLastError();
}
void make_file(const std::string& path) {
    // CREATE_NEW fails when the name already exists, so each call makes a new, empty file; the
    // error code is shown on failure.
    const platform::win32::Handle file(::CreateFileW(literal_path(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                                     FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(file.valid()) << path << ": " << ::GetLastError();
}

// Removes what is left of a tree by literal extended-length paths, so that a
// failed removal does not leave names behind that the temporary folder's
// own clean-up cannot reach.
void remove_literally(const std::wstring& path) {
    // A path that no longer exists ends the removal quietly.
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return;
    ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL | (attributes & FILE_ATTRIBUTE_DIRECTORY));
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        ::DeleteFileW(path.c_str());
        return;
    }
    WIN32_FIND_DATAW data{};
    // Children are found through the "path\*" pattern; "." and ".." are skipped, since following
    // them would recurse into the folder itself or its parent.
    HANDLE search = ::FindFirstFileW((path + L"\\*").c_str(), &data);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring_view name = data.cFileName;
            if (name != L"." && name != L"..") remove_literally(path + L"\\" + data.cFileName);
        } while (::FindNextFileW(search, &data));
        ::FindClose(search);
    }
    ::RemoveDirectoryW(path.c_str());
}

// A creative-data folder whose files lie deeper than 300 characters, with
// names that a plain path would turn into other names or into devices, is
// listed, examined and removed whole.
TEST(Win32ExtendedPath, DeepTreeWithNamesWindowsWouldRewriteIsListedAndRemovedWhole) {
    TempFolder dir;
    const std::string tree = dir / "ULMARI";
    // The destructor runs when the test leaves its scope, early ASSERT returns included, so
    // whatever remote_tree left is removed by literal paths.
    struct Leftovers {
        std::wstring tree;
        ~Leftovers() { remove_literally(tree); }
    } leftovers{literal_path(tree)};
    make_folder(tree);
    const std::vector<std::string> top_names = {"PRN", "ends with a blank "};
    for (const auto& name : top_names) make_file(platform::join_path(tree, name));
    std::string deep = tree;
    // Levels are added until the path is longer than 300 characters; every third level ends with a
    // dot, so level 3 is "Samples, Part 3.", a name Windows' plain path rules would shorten.
    for (int level = 1; deep.size() <= 300; ++level) {
        deep = platform::join_path(deep, level % 3 == 0 ? "Samples, Part " + std::to_string(level) + "."
                                                        : "Factory Presets and Samples, Part " + std::to_string(level));
        make_folder(deep);
    }
    ASSERT_GT(deep.size(), 300u);
    const std::vector<std::string> files = {"CON", "aux.txt", "ends with a dot.", "ends with a blank ", "NUL.wav",
                                            "Pad \xE6\x97\xA5.fxp"};
    for (const auto& name : files) make_file(platform::join_path(deep, name));
    // The folders "com1" and "Folder." each get one child whose name would also be rewritten: LPT1
    // and "inner.".
    for (const auto& folder : {"com1", "Folder."}) make_folder(platform::join_path(deep, folder));
    make_file(platform::join_path(deep, "com1\\LPT1"));
    make_file(platform::join_path(deep, "Folder.\\inner."));
    // Making CON read-only checks that remove_tree removes read-only files too.
    ASSERT_TRUE(::SetFileAttributesW(literal_path(platform::join_path(deep, "CON")).c_str(), FILE_ATTRIBUTE_READONLY));

    for (const auto& name : files) {
        EXPECT_EQ(platform::file_type(platform::join_path(deep, name)), platform::FileType::file) << name;
    }
    EXPECT_EQ(platform::file_type(platform::join_path(deep, "Folder.")), platform::FileType::directory);
    EXPECT_EQ(platform::file_type(platform::join_path(deep, "Folder.\\inner.")), platform::FileType::file);
    // The name without its trailing dot must not exist, which shows that "ends with a dot." was
    // not reached through a rewritten name.
    EXPECT_EQ(platform::file_type(platform::join_path(deep, "ends with a dot")), platform::FileType::none);
    std::set<std::string> expected(files.begin(), files.end());
    expected.insert({"com1", "Folder."});
    const auto entries = platform::list_directory(deep);
    std::set<std::string> listed;
    // When listing fails, the set stays empty and the comparison below prints the listing's error.
    if (entries) {
        for (const auto& entry : *entries) listed.insert(entry.name);
    }
    EXPECT_EQ(listed, expected) << (entries ? "" : entries.error().text());

    const auto removed = platform::remove_tree(tree);
    ASSERT_TRUE(removed) << removed.error().text();
    // The raw extended-length call must fail with ERROR_FILE_NOT_FOUND, so the tree is gone, not
    // merely hidden from the plain path rules.
    EXPECT_EQ(::GetFileAttributesW(literal_path(tree).c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(platform::file_type(tree), platform::FileType::none);
}

// Paths relative to the current folder keep working, ".." included.
TEST(Win32ExtendedPath, RelativePathsStillReachTheCurrentFolder) {
    TempFolder dir;
    // The current folder is saved before it changes; Restore puts it back when the test ends,
    // early returns included.
    wchar_t previous[MAX_PATH * 4];
    ASSERT_GT(::GetCurrentDirectoryW(MAX_PATH * 4, previous), 0u);
    ASSERT_TRUE(::SetCurrentDirectoryW(std::filesystem::u8path(dir.path()).c_str()));
    struct Restore {
        const wchar_t* folder;
        ~Restore() { ::SetCurrentDirectoryW(folder); }
    } restore{previous};

    ASSERT_TRUE(platform::create_directories("relative\\sub"));
    // The system resolves "sub\.." itself, so the file lands at relative\settings.json.
    ASSERT_EQ(zelvo_dock_lib::storage::write_file_atomically("relative\\sub\\..\\settings.json", "{}"), base::ok());
    EXPECT_EQ(platform::file_type("relative\\settings.json"), platform::FileType::file);
    EXPECT_EQ(platform::read_file(".\\relative\\settings.json"), std::string("{}"));
    const auto entries = platform::list_directory("relative");
    ASSERT_TRUE(entries) << entries.error().text();
    std::set<std::string> listed;
    for (const auto& entry : *entries) listed.insert(entry.name);
    EXPECT_EQ(listed, (std::set<std::string>{"settings.json", "sub"}));
    ASSERT_TRUE(platform::remove_tree("relative"));
    // After the removal the temporary folder holds nothing, so no entry escaped the relative
    // paths.
    EXPECT_EQ(win32_test::listing(dir.path()), std::vector<std::string>{});
}

}  // namespace
