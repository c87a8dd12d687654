#include "base/text.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

namespace base::text {
namespace {

constexpr char32_t replacement_character = 0xFFFD;

// One step of UTF-8 decoding. An ill-formed step covers the maximal subpart:
// the longest prefix of a well-formed sequence, at least one byte.
struct Decoded {
    char32_t code_point = 0;
    std::size_t length = 1;
    bool valid = false;
};

constexpr bool in_range(unsigned char byte, unsigned char low, unsigned char high) {
    return byte >= low && byte <= high;
}

Decoded decode_next(std::string_view bytes, std::size_t pos) {
    const auto lead = static_cast<unsigned char>(bytes[pos]);
    if (lead < 0x80) return {lead, 1, true};

    // The accepted range of the second byte depends on the lead byte; it is
    // what rules out overlong forms, surrogates and values above U+10FFFF.
    std::size_t length = 0;
    unsigned char second_low = 0x80;
    unsigned char second_high = 0xBF;
    char32_t value = 0;
    if (in_range(lead, 0xC2, 0xDF)) {
        length = 2;
        value = lead & 0x1Fu;
    } else if (in_range(lead, 0xE0, 0xEF)) {
        length = 3;
        value = lead & 0x0Fu;
        if (lead == 0xE0) second_low = 0xA0;
        if (lead == 0xED) second_high = 0x9F;
    } else if (in_range(lead, 0xF0, 0xF4)) {
        length = 4;
        value = lead & 0x07u;
        if (lead == 0xF0) second_low = 0x90;
        if (lead == 0xF4) second_high = 0x8F;
    } else {
        return {};
    }

    for (std::size_t i = 1; i < length; ++i) {
        if (pos + i >= bytes.size()) return {0, i, false};
        const auto byte = static_cast<unsigned char>(bytes[pos + i]);
        const bool fits = i == 1 ? in_range(byte, second_low, second_high) : in_range(byte, 0x80, 0xBF);
        if (!fits) return {0, i, false};
        value = (value << 6) | (byte & 0x3Fu);
    }
    return {value, length, true};
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Calls `visit(code_point)` for each scalar value, U+FFFD standing for each
// maximal ill-formed subpart.
template <class Visit>
void for_each_lossy(std::string_view bytes, Visit visit) {
    for (std::size_t pos = 0; pos < bytes.size();) {
        const Decoded step = decode_next(bytes, pos);
        visit(step.valid ? step.code_point : replacement_character);
        pos += step.length;
    }
}

// The Unicode White_Space property, complete.
constexpr std::array<char32_t, 25> white_space = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680,
    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
};

// The UTF-8 forms of the White_Space characters. Matching these whole byte
// sequences at either end is exact: each begins with a lead byte, so a match
// can never start inside another character.
const std::array<std::string, white_space.size()>& white_space_forms() {
    static const auto forms = [] {
        std::array<std::string, white_space.size()> result;
        for (std::size_t i = 0; i < white_space.size(); ++i) append_utf8(result[i], white_space[i]);
        return result;
    }();
    return forms;
}

std::size_t leading_space_length(std::string_view text) {
    for (const auto& form : white_space_forms()) {
        if (text.starts_with(form)) return form.size();
    }
    return 0;
}

std::size_t trailing_space_length(std::string_view text) {
    for (const auto& form : white_space_forms()) {
        if (text.ends_with(form)) return form.size();
    }
    return 0;
}

}  // namespace

std::string_view trim_start(std::string_view text) {
    while (const std::size_t n = leading_space_length(text)) text.remove_prefix(n);
    return text;
}

std::string_view trim_end(std::string_view text) {
    while (const std::size_t n = trailing_space_length(text)) text.remove_suffix(n);
    return text;
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t pos = 0; pos < bytes.size();) {
        const Decoded step = decode_next(bytes, pos);
        if (!step.valid) return false;
        pos += step.length;
    }
    return true;
}

std::string from_utf8_lossy(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    for_each_lossy(bytes, [&](char32_t cp) { append_utf8(out, cp); });
    return out;
}

std::u16string to_utf16(std::string_view utf8) {
    std::u16string out;
    out.reserve(utf8.size());
    for_each_lossy(utf8, [&](char32_t cp) {
        if (cp < 0x10000) {
            out.push_back(static_cast<char16_t>(cp));
        } else {
            const char32_t v = cp - 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
        }
    });
    return out;
}

std::string from_utf16(std::u16string_view utf16) {
    std::string out;
    out.reserve(utf16.size());
    for (std::size_t i = 0; i < utf16.size(); ++i) {
        const char16_t unit = utf16[i];
        const bool high = unit >= 0xD800 && unit <= 0xDBFF;
        const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
        if (high && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF) {
            const char32_t cp = 0x10000 + ((char32_t{unit} - 0xD800) << 10) + (char32_t{utf16[i + 1]} - 0xDC00);
            append_utf8(out, cp);
            ++i;
        } else if (high || low) {
            append_utf8(out, replacement_character);
        } else {
            append_utf8(out, unit);
        }
    }
    return out;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string base64(std::string_view bytes) {
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t left = bytes.size() - i;
        std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (left > 1) group |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        if (left > 2) group |= static_cast<unsigned char>(bytes[i + 2]);
        out.push_back(alphabet[(group >> 18) & 0x3F]);
        out.push_back(alphabet[(group >> 12) & 0x3F]);
        out.push_back(left > 1 ? alphabet[(group >> 6) & 0x3F] : '=');
        out.push_back(left > 2 ? alphabet[group & 0x3F] : '=');
    }
    return out;
}

}  // namespace base::text
