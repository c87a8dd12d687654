#include "framework/hand_over.hpp"

#include <algorithm>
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

void put_u32(std::string& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        out += static_cast<char>((value >> shift) & 0xff);
    }
}

std::uint32_t get_u32(std::string_view in) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        value = (value << 8) | static_cast<unsigned char>(in[static_cast<std::size_t>(i)]);
    }
    return value;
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

std::string hand_over_message(std::string_view text) {
    std::string message;
    put_u32(message, hand_over_kind);
    put_u32(message, static_cast<std::uint32_t>(text.size()));
    message += text;
    return message;
}

std::size_t HandOverMessageReader::missing() const {
    if (state_ != State::reading) {
        return 0;
    }
    return header_.size() < header_size ? header_size - header_.size() : length_ - text_.size();
}

std::size_t HandOverMessageReader::feed(std::string_view bytes) {
    std::size_t taken = 0;
    while (state_ == State::reading && taken < bytes.size()) {
        const bool in_header = header_.size() < header_size;
        const std::size_t part = std::min(missing(), bytes.size() - taken);
        (in_header ? header_ : text_).append(bytes.substr(taken, part));
        taken += part;
        if (in_header && header_.size() == header_size) {
            length_ = get_u32(std::string_view(header_).substr(4));
            if (get_u32(header_) != hand_over_kind || length_ > max_hand_over_size) {
                state_ = State::refused;
                break;
            }
        }
        if (header_.size() == header_size && text_.size() == length_) {
            state_ = State::complete;
        }
    }
    return taken;
}

}  // namespace framework::detail
