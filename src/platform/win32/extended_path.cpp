#include "platform/win32/extended_path.hpp"

#include <vector>

#include "platform/win32/wide.hpp"

namespace platform::win32 {
namespace {

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool is_drive_letter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

// The end of the component that starts at `from`.
std::size_t component_end(std::wstring_view path, std::size_t from) {
    while (from < path.size() && !is_separator(path[from])) ++from;
    return from;
}

// The components after the root, with "." dropped and ".." taking the one
// before it away (never the root: ".." there stays at the root, as the
// system keeps it).
std::vector<std::wstring_view> resolved_components(std::wstring_view rest) {
    std::vector<std::wstring_view> components;
    for (std::size_t at = 0; at < rest.size();) {
        const std::size_t end = component_end(rest, at);
        const std::wstring_view name = rest.substr(at, end - at);
        if (name == L"..") {
            if (!components.empty()) components.pop_back();
        } else if (!name.empty() && name != L".") {
            components.push_back(name);
        }
        at = end + 1;
    }
    return components;
}

}  // namespace

std::wstring extended_length(std::wstring_view path) {
    std::wstring prefixed;
    std::size_t rest_at = 0;
    if (path.size() >= 3 && is_drive_letter(path[0]) && path[1] == L':' && is_separator(path[2])) {
        prefixed = std::wstring(L"\\\\?\\") + path[0] + L":\\";
        rest_at = 3;
    } else if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
        const std::size_t server_end = component_end(path, 2);
        const std::wstring_view server = path.substr(2, server_end - 2);
        // "\\?\" and "\\.\" already name what the system should take.
        if (server == L"?" || server == L".") return std::wstring(path);
        if (server.empty() || server_end >= path.size()) return std::wstring(path);
        const std::size_t share_end = component_end(path, server_end + 1);
        const std::wstring_view share = path.substr(server_end + 1, share_end - server_end - 1);
        if (share.empty()) return std::wstring(path);
        prefixed = L"\\\\?\\UNC\\" + std::wstring(server) + L"\\" + std::wstring(share);
        if (share_end >= path.size()) return prefixed;
        prefixed += L'\\';
        rest_at = share_end + 1;
    } else {
        return std::wstring(path);
    }

    const std::vector<std::wstring_view> components = resolved_components(path.substr(rest_at));
    for (std::size_t i = 0; i < components.size(); ++i) {
        if (i > 0) prefixed += L'\\';
        prefixed += components[i];
    }
    // A trailing separator stays, as the system's own normalisation keeps it.
    if (!components.empty() && is_separator(path.back())) prefixed += L'\\';
    return prefixed;
}

OsResult<std::wstring> file_call_path(std::string_view path) {
    auto wide = wide_path(path);
    if (!wide) return wide;
    return extended_length(*wide);
}

}  // namespace platform::win32
