#pragma once
// How tests steer the stand-in "powershell.exe" (fake_powershell.cpp). It
// answers only the version read: the four arguments "-NoProfile"
// "-NonInteractive" "-Command" <command>, where the command is
//   $p='<target>'; (Get-Item -LiteralPath $p).VersionInfo.ProductVersion
// with the target as a single-quoted literal (each quote character doubled,
// the typographic ones too, as PowerShell reads them), and prints the
// target's product version the way PowerShell does, followed by CR LF. A
// literal that a quote character ends early is refused, as PowerShell would
// fail on the text after it.
//
// The product version of a file is its line "ProductVersion=<text>" (the
// marker that the stand-in installers write into the inner bundle file); a
// file without that line, or a folder, prints nothing and succeeds. A target
// that does not exist fails with exit code 1.

#include <string_view>

namespace zelvo_test::fake_powershell {

// The folder that holds the stand-in, to be put first in PATH.
inline constexpr std::string_view bin_dir = ZELVO_FAKE_POWERSHELL_DIR;

// The line prefix that carries a file's product version.
inline constexpr std::string_view version_marker = "ProductVersion=";

// A file to which every run appends its arguments as one JSON array per line.
inline constexpr const char* log_variable = "ZELVO_FAKE_POWERSHELL_LOG";

// When set and not empty: the run prints a version anyway, and ends with this
// number as its exit code.
inline constexpr const char* exit_variable = "ZELVO_FAKE_POWERSHELL_EXIT";

}  // namespace zelvo_test::fake_powershell
