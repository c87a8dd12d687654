#include "framework/hand_over.hpp"

#include <cstdio>

#include "base/text.hpp"

namespace framework::detail {

namespace {

// FNV-1a: a stable hash of the profile folder, the same in every build.
std::uint64_t stable_hash(std::string_view text) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char c : text) {
        hash = (hash ^ c) * 0x100000001b3ULL;
    }
    return hash;
}

}  // namespace

InstanceNames instance_names(std::string_view identifier, std::string_view data_directory) {
    std::string base = identifier.empty() ? std::string("webframe") : std::string(identifier);
    if (!data_directory.empty()) {
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(stable_hash(data_directory)));
        base += "-";
        base += hex;
    }
    return {base + "-sim", base + "-sic", base + "-siw"};
}

std::string hand_over_text(std::string_view cwd, std::span<const std::string> args) {
    std::string text(cwd);
    for (const auto& arg : args) {
        text += '|';
        text += arg;
    }
    text += '\0';
    return text;
}

HandOver read_hand_over_text(std::string_view text) {
    text = text.substr(0, text.find('\0'));
    const std::string decoded = base::text::from_utf8_lossy(text);
    HandOver hand_over;
    std::size_t begin = 0;
    for (;;) {
        const std::size_t bar = decoded.find('|', begin);
        std::string piece = decoded.substr(begin, bar == std::string::npos ? std::string::npos : bar - begin);
        if (begin == 0) {
            hand_over.cwd = std::move(piece);
        } else {
            hand_over.args.push_back(std::move(piece));
        }
        if (bar == std::string::npos) {
            return hand_over;
        }
        begin = bar + 1;
    }
}

}  // namespace framework::detail
