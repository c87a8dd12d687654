#pragma once
// Where the stand-in installers lie and how a test steers them. Each file in
// files/ carries the name of a built-in catalogue release; the installers are
// shell scripts, so they run here once marked executable.

#include <string_view>

namespace zelvo_test::fake_installer {

// The folder holding the installers and disk images.
inline constexpr std::string_view files_dir = ZELVO_FAKE_INSTALLER_FILES;

// A file to which every installer run appends its arguments, one per line.
inline constexpr const char* log_variable = "ZELVO_FAKE_INSTALLER_LOG";

// When set and not empty, an installer prints this text on standard error
// and ends with exit code 2 without creating anything.
inline constexpr const char* fail_variable = "ZELVO_FAKE_INSTALLER_FAIL";

inline constexpr int failure_exit_code = 2;

}  // namespace zelvo_test::fake_installer
