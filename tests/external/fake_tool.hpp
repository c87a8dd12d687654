#pragma once
// How tests steer the stand-ins for "rundll32.exe" and "powershell.exe"
// (fake_tool.cpp, one program under both names). A run records its program
// name and arguments, prints the text it is told to on standard output, and
// ends with the exit code it is told to.

#include <string_view>

namespace zelvo_test::fake_tool {

// The folder that holds both stand-ins, to be put first in PATH.
inline constexpr std::string_view bin_dir = ZELVO_EXTERNAL_FAKE_BIN;

// A file to which every run appends its argv (the program name as started,
// then the arguments) as one JSON array per line.
inline constexpr const char* log_variable = "ZELVO_FAKE_TOOL_LOG";

// Text written to standard output as it is, byte for byte.
inline constexpr const char* print_variable = "ZELVO_FAKE_TOOL_PRINT";

// When set and not empty: the exit code, with a complaint on standard error.
inline constexpr const char* exit_variable = "ZELVO_FAKE_TOOL_EXIT";

}  // namespace zelvo_test::fake_tool
