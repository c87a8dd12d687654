// Command lines by the standard Windows quoting rules.

#include "platform/win32/command_line.hpp"

namespace platform::win32 {

std::string quote_argument(std::string_view argument) {
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos) {
        return std::string(argument);
    }
    std::string quoted = "\"";
    std::size_t backslashes = 0;
    for (const char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are literal unless a double quote follows them.
        const std::size_t count = c == '"' ? backslashes * 2 + 1 : backslashes;
        quoted.append(count, '\\');
        quoted.push_back(c);
        backslashes = 0;
    }
    // The closing quote must not be escaped by the argument's own backslashes.
    quoted.append(backslashes * 2, '\\');
    quoted.push_back('"');
    return quoted;
}

std::string command_line(std::string_view program, const std::vector<std::string>& args) {
    std::string line;
    if (program.empty() || program.find_first_of(" \t") != std::string_view::npos) {
        line = "\"" + std::string(program) + "\"";
    } else {
        line = program;
    }
    for (const auto& arg : args) {
        line.push_back(' ');
        line += quote_argument(arg);
    }
    return line;
}

}  // namespace platform::win32
