// Path text of the POSIX backend: '/' is the one separator.

#include "platform/platform.hpp"

namespace platform {
namespace {

std::string_view without_trailing_separators(std::string_view path) {
    while (!path.empty() && is_path_separator(path.back())) path.remove_suffix(1);
    return path;
}

}  // namespace

char path_separator() { return '/'; }

bool is_path_separator(char c) { return c == '/'; }

std::optional<std::string> parent_path(std::string_view path) {
    const std::string_view trimmed = without_trailing_separators(path);
    if (trimmed.empty()) return std::nullopt;  // empty, or the root alone
    const auto last = trimmed.find_last_of(path_separator());
    // A bare name lies in the current folder, whose path is empty.
    if (last == std::string_view::npos) return std::string();
    const std::string_view head = without_trailing_separators(trimmed.substr(0, last));
    if (head.empty()) return std::string(1, path_separator());
    return std::string(head);
}

std::string file_name(std::string_view path) {
    const std::string_view trimmed = without_trailing_separators(path);
    const auto last = trimmed.find_last_of(path_separator());
    return std::string(last == std::string_view::npos ? trimmed : trimmed.substr(last + 1));
}

}  // namespace platform
