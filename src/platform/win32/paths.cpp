// Path text of the Win32 backend: '\' is the separator, '/' is accepted as
// one too, and a path may begin with a drive ("C:", "C:\") or a share
// ("\\server\share\").

#include "platform/platform.hpp"

namespace platform {
namespace {

std::string_view without_trailing_separators(std::string_view path) {
    while (!path.empty() && is_path_separator(path.back())) path.remove_suffix(1);
    return path;
}

bool is_drive_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The end of the next component that starts at `from`.
std::size_t component_end(std::string_view path, std::size_t from) {
    while (from < path.size() && !is_path_separator(path[from])) ++from;
    return from;
}

// The length of the root at the start of the path: a share with its
// separator, a drive with or without one, a lone separator, or nothing.
std::size_t root_length(std::string_view path) {
    std::size_t length = 0;
    if (path.size() >= 2 && is_path_separator(path[0]) && is_path_separator(path[1])) {
        // \\server\share, and \\?\ or \\.\ followed by the rest of a root.
        const std::size_t server_end = component_end(path, 2);
        if (server_end - 2 == 1 && (path[2] == '?' || path[2] == '.')) {
            return server_end + 1 >= path.size() ? path.size() : server_end + 1 + root_length(path.substr(server_end + 1));
        }
        length = server_end < path.size() ? component_end(path, server_end + 1) : server_end;
    } else if (path.size() >= 2 && is_drive_letter(path[0]) && path[1] == ':') {
        length = 2;
    }
    if (length < path.size() && is_path_separator(path[length])) ++length;
    return length;
}

}  // namespace

char path_separator() { return '\\'; }

bool is_path_separator(char c) { return c == '\\' || c == '/'; }

std::optional<std::string> parent_path(std::string_view path) {
    const std::size_t root = root_length(path);
    const std::string_view rest = without_trailing_separators(path.substr(root));
    if (rest.empty()) return std::nullopt;  // empty, or a root alone
    const auto last = rest.find_last_of("\\/");
    // A bare name lies in the root's folder (for no root: the current one).
    if (last == std::string_view::npos) return std::string(path.substr(0, root));
    const std::string_view head = without_trailing_separators(rest.substr(0, last));
    return std::string(path.substr(0, root)) + std::string(head);
}

std::string file_name(std::string_view path) {
    const std::size_t root = root_length(path);
    const std::string_view rest = without_trailing_separators(path.substr(root));
    const auto last = rest.find_last_of("\\/");
    return std::string(last == std::string_view::npos ? rest : rest.substr(last + 1));
}

}  // namespace platform
