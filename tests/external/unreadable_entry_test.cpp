// The search for the Dock's uninstaller in a folder with an entry that
// cannot be read (the shim loaded into this test makes it so): the entry is
// skipped and the listing goes on.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "app/self_removal.hpp"
#include "platform/fixtures.hpp"
#include "platform/platform.hpp"

namespace app = zelvo_dock_lib::app;

// The shim comes before the sanitizer's runtime in the list of loaded
// libraries; that is fine here.
extern "C" const char* __asan_default_options() { return "verify_asan_link_order=0"; }

namespace {

TEST(DockUninstaller, AnUnreadableEntryIsSkippedAndTheSearchGoesOn) {
    test_support::TempFolder folder;
    std::vector<std::string> expected;
    // Whichever order the file system lists them in, ten candidates come
    // after the entry that cannot be read.
    for (int i = 0; i < 20; ++i) {
        if (i == 10) platform::File::create_new(folder / "zelvo-unreadable-entry").value();
        char name[16];
        std::snprintf(name, sizeof name, "unins%03d.exe", i);
        platform::File::create_new(folder / name).value();
        expected.push_back(folder / name);
    }
    auto found = app::find_dock_uninstaller(folder.path());
    ASSERT_TRUE(found) << found.error().text();
    std::ranges::sort(*found);
    EXPECT_EQ(*found, expected);
}

}  // namespace
