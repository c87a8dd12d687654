#pragma once
// The command line of a Windows child process, for the Win32 backend and
// its tests.

#include <string>
#include <string_view>
#include <vector>

namespace platform::win32 {

// One argument quoted by the rules that CommandLineToArgvW and the C
// runtime read back: left alone when it is non-empty and holds no blank,
// tab, line break or double quote; otherwise enclosed in double quotes, with
// each double quote escaped by a backslash and each run of backslashes
// before a double quote (or before the closing one) doubled.
std::string quote_argument(std::string_view argument);

// The program (in double quotes when it holds a blank or a tab; the first
// item follows simpler rules that know no escapes) and each argument quoted,
// joined by blanks.
std::string command_line(std::string_view program, const std::vector<std::string>& args);

}  // namespace platform::win32
