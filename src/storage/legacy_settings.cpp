// The legacy settings file: an XML document whose elements named VALUE carry
// a legacy key in `name` and its value in `val`. It is only ever read.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/settings.hpp"
#include "base/text.hpp"
#include "platform/platform.hpp"

namespace zelvo_dock_lib::storage {
namespace {

constexpr std::string_view utf8_bom = "\xEF\xBB\xBF";

void append_utf8(std::string& out, std::uint32_t code_point) {
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        out += static_cast<char>(0xC0 | (code_point >> 6));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        out += static_cast<char>(0xE0 | (code_point >> 12));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code_point >> 18));
        out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
}

// Whether XML 1.0 lets a document hold the code point, raw or referenced:
// tab, line feed, carriage return and everything from the blank up, less
// the surrogates and U+FFFE and U+FFFF.
bool is_xml_character(std::uint32_t code_point) {
    if (code_point < 0x20) return code_point == 0x09 || code_point == 0x0A || code_point == 0x0D;
    if (code_point >= 0xD800 && code_point <= 0xDFFF) return false;
    return code_point != 0xFFFE && code_point != 0xFFFF && code_point <= 0x10FFFF;
}

// The code point that a character reference's body ("#65" or "#x41")
// numbers, or nothing when the body is no number. The number may name no
// character (0, a surrogate, past U+10FFFF: then it is above U+10FFFF).
std::optional<std::uint32_t> character_reference(std::string_view body) {
    const bool hex = body.starts_with("#x");
    std::string_view digits = body.substr(hex ? 2 : 1);
    if (digits.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : digits) {
        std::uint32_t digit = 0;
        if (c >= '0' && c <= '9') digit = static_cast<std::uint32_t>(c - '0');
        else if (hex && c >= 'a' && c <= 'f') digit = static_cast<std::uint32_t>(c - 'a' + 10);
        else if (hex && c >= 'A' && c <= 'F') digit = static_cast<std::uint32_t>(c - 'A' + 10);
        else return std::nullopt;
        value = std::min<std::uint32_t>(value * (hex ? 16 : 10) + digit, 0x110000);
    }
    return value;
}

bool is_decimal_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex_digit(char c) { return is_decimal_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Whether the text holds a character reference to a code point that XML
// forbids (such as "&#0;" or "&#1;"): an error in the document, unlike a
// reference that cannot be read at all. Only "&#", its digits and a ";"
// right after them make a reference, so the search never looks past a
// reference's digits: it reads the text once, however many "&#" stand
// before a far ";".
bool holds_forbidden_reference(std::string_view text) {
    for (std::size_t amp = text.find("&#"); amp != std::string_view::npos; amp = text.find("&#", amp + 2)) {
        const std::size_t begin = amp + 1;  // at the '#'
        std::size_t end = begin + 1;
        const bool hex = end < text.size() && text[end] == 'x';
        if (hex) ++end;
        while (end < text.size() && (hex ? is_hex_digit(text[end]) : is_decimal_digit(text[end]))) ++end;
        if (end >= text.size() || text[end] != ';') continue;
        const auto code_point = character_reference(text.substr(begin, end - begin));
        if (code_point && !is_xml_character(*code_point)) return true;
    }
    return false;
}

// Where the first character that XML 1.0 forbids stands in valid UTF-8
// text (a NUL or another C0 control but tab, line feed and carriage
// return, or U+FFFE, U+FFFF), or the text's size when there is none.
std::size_t first_forbidden_character(std::string_view text) {
    for (std::size_t at = 0; at < text.size(); ++at) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte < 0x20 && !is_xml_character(byte)) return at;
        // U+FFFE and U+FFFF are EF BF BE and EF BF BF.
        if (byte == 0xEF && text.substr(at + 1, 1) == "\xBF" && at + 2 < text.size() &&
            (static_cast<unsigned char>(text[at + 2]) & 0xFE) == 0xBE) {
            return at;
        }
    }
    return text.size();
}

// Resolves the character references and the five predefined entities of an
// attribute value. Any other entity is left unresolved (nothing is ever
// fetched or expanded from a document type), which makes the value unusable.
std::optional<std::string> resolve_references(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    std::size_t at = 0;
    while (at < raw.size()) {
        const std::size_t amp = raw.find('&', at);
        out.append(raw.substr(at, amp - at));
        if (amp == std::string_view::npos) break;
        const std::size_t semicolon = raw.find(';', amp + 1);
        if (semicolon == std::string_view::npos) return std::nullopt;
        const std::string_view body = raw.substr(amp + 1, semicolon - amp - 1);
        if (body.starts_with('#')) {
            const auto code_point = character_reference(body);
            if (!code_point || !is_xml_character(*code_point)) return std::nullopt;
            append_utf8(out, *code_point);
        } else if (body == "lt") {
            out += '<';
        } else if (body == "gt") {
            out += '>';
        } else if (body == "amp") {
            out += '&';
        } else if (body == "apos") {
            out += '\'';
        } else if (body == "quot") {
            out += '"';
        } else {
            return std::nullopt;
        }
        at = semicolon + 1;
    }
    return out;
}

// Attribute values: line ends become one line feed, then each tab, line
// feed or carriage return a blank, as XML reads a literal value. Character
// references resolved afterwards keep what they name.
std::string normalise_attribute_blanks(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t at = 0; at < raw.size(); ++at) {
        const char c = raw[at];
        if (c == '\r' && at + 1 < raw.size() && raw[at + 1] == '\n') continue;
        out += (c == '\t' || c == '\n' || c == '\r') ? ' ' : c;
    }
    return out;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_name_start(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || u == '_' || u == ':' || u >= 0x80;
}

bool is_name_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    return is_name_start(c) || (u >= '0' && u <= '9') || u == '-' || u == '.';
}

// A reader of the legacy document's structure, event by event. It is strict
// about what makes the document's structure (tags, their nesting, comments,
// sections and declarations: the first such error ends the reading) and
// lenient inside a start tag, where an attribute that cannot be parsed is
// skipped and the reading goes on. Nothing of a document type is ever
// loaded or expanded; only the five predefined entities and character
// references are resolved, by the caller.
class LegacyReader {
public:
    // A character that XML forbids is an error where it stands: the reading
    // ends there, so the text after it is never looked at.
    explicit LegacyReader(std::string_view text) : text_(text.substr(0, first_forbidden_character(text))) {}

    LegacySettings read() {
        while (at_ < text_.size()) {
            const std::size_t open = text_.find('<', at_);
            if (holds_forbidden_reference(text_.substr(at_, open - at_))) break;
            if (open == std::string_view::npos) break;  // trailing text
            at_ = open;
            if (!markup()) break;
        }
        return std::move(entries_);
    }

private:
    // One piece of markup at `at_` ('<'); false on an error in the structure.
    bool markup() {
        const std::string_view rest = text_.substr(at_);
        if (rest.starts_with("<!--")) return skip_past(4, "-->");
        if (rest.starts_with("<![CDATA[")) return skip_past(9, "]]>");
        if (rest.starts_with("<?")) return skip_past(2, "?>");
        if (rest.starts_with("<!DOCTYPE")) return document_type();
        if (rest.starts_with("</")) return end_tag();
        return start_tag();
    }

    bool skip_past(std::size_t offset, std::string_view terminator) {
        const std::size_t end = text_.find(terminator, at_ + offset);
        if (end == std::string_view::npos) return false;
        at_ = end + terminator.size();
        return true;
    }

    // Skipped whole, its internal subset included (the comments and
    // processing instructions in it too).
    bool document_type() {
        char quote = 0;
        bool in_subset = false;
        for (std::size_t at = at_ + 9; at < text_.size(); ++at) {
            const char c = text_[at];
            if (quote != 0) {
                if (c == quote) quote = 0;
            } else if (text_.substr(at).starts_with("<!--")) {
                const std::size_t end = text_.find("-->", at + 4);
                if (end == std::string_view::npos) return false;
                at = end + 2;
            } else if (in_subset && text_.substr(at).starts_with("<?")) {
                // A processing instruction may hold quotes and brackets.
                const std::size_t end = text_.find("?>", at + 2);
                if (end == std::string_view::npos) return false;
                at = end + 1;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '[') {
                in_subset = true;
            } else if (c == ']') {
                in_subset = false;
            } else if (c == '>' && !in_subset) {
                at_ = at + 1;
                return true;
            }
        }
        return false;
    }

    std::string_view name_at(std::size_t at) const {
        if (at >= text_.size() || !is_name_start(text_[at])) return {};
        std::size_t end = at + 1;
        while (end < text_.size() && is_name_char(text_[end])) ++end;
        return text_.substr(at, end - at);
    }

    void skip_blanks() {
        while (at_ < text_.size() && is_blank(text_[at_])) ++at_;
    }

    bool end_tag() {
        const std::string_view name = name_at(at_ + 2);
        if (name.empty() || open_.empty() || open_.back() != name) return false;
        at_ += 2 + name.size();
        skip_blanks();
        if (at_ >= text_.size() || text_[at_] != '>') return false;
        ++at_;
        open_.pop_back();
        return true;
    }

    enum class TagEnd { open, empty, broken };

    bool start_tag() {
        const std::string_view name = name_at(at_ + 1);
        if (name.empty()) return false;
        at_ += 1 + name.size();
        std::optional<std::string> key;
        std::optional<std::string> value;
        const TagEnd end = attributes([&](std::string_view attribute, std::string_view raw) {
            if (attribute == "name") key = resolve_references(normalise_attribute_blanks(raw));
            else if (attribute == "val") value = resolve_references(normalise_attribute_blanks(raw));
        });
        if (end == TagEnd::broken) return false;
        // The tag is complete: its entry counts whatever follows.
        if (name == "VALUE" && key && value) entries_.insert_or_assign(std::move(*key), std::move(*value));
        if (end == TagEnd::open) open_.emplace_back(name);
        return true;
    }

    // Reads the attributes up to the tag's end, handing each one that parses
    // to `found` with its raw value.
    template <class Found>
    TagEnd attributes(Found&& found) {
        for (;;) {
            const std::size_t before = at_;
            skip_blanks();
            if (at_ >= text_.size()) return TagEnd::broken;
            const bool separated = at_ > before;
            const char c = text_[at_];
            if (c == '>') {
                ++at_;
                return TagEnd::open;
            }
            if (c == '/' && at_ + 1 < text_.size() && text_[at_ + 1] == '>') {
                at_ += 2;
                return TagEnd::empty;
            }
            if (c == '<') return TagEnd::broken;
            const std::string_view name = name_at(at_);
            if (name.empty()) {
                if (!skip_token()) return TagEnd::broken;
                continue;
            }
            at_ += name.size();
            skip_blanks();
            if (at_ >= text_.size()) return TagEnd::broken;
            if (text_[at_] != '=') continue;  // a name without a value
            ++at_;
            skip_blanks();
            if (at_ >= text_.size()) return TagEnd::broken;
            const char quote = text_[at_];
            if (quote != '"' && quote != '\'') {
                if (!skip_token()) return TagEnd::broken;  // an unquoted value
                continue;
            }
            const std::size_t close = text_.find(quote, at_ + 1);
            if (close == std::string_view::npos) return TagEnd::broken;
            const std::string_view raw = text_.substr(at_ + 1, close - at_ - 1);
            if (holds_forbidden_reference(raw)) return TagEnd::broken;
            at_ = close + 1;
            // Attributes must be apart, and a value may not hold '<'.
            if (separated && raw.find('<') == std::string_view::npos) found(name, raw);
        }
    }

    // Skips what cannot be read as an attribute, up to a blank or the tag's
    // end; quoted parts are taken whole. False when the document ends first
    // or a '<' shows that the tag was never closed.
    bool skip_token() {
        while (at_ < text_.size()) {
            const char c = text_[at_];
            if (is_blank(c) || c == '>' || (c == '/' && at_ + 1 < text_.size() && text_[at_ + 1] == '>')) return true;
            if (c == '<') return false;
            if (c == '"' || c == '\'') {
                const std::size_t close = text_.find(c, at_ + 1);
                if (close == std::string_view::npos) return false;
                at_ = close;
            }
            ++at_;
        }
        return false;
    }

    std::string_view text_;
    std::size_t at_ = 0;
    std::vector<std::string_view> open_;
    LegacySettings entries_;
};

}  // namespace

std::optional<std::string> legacy_settings_path() {
    const auto appdata = platform::get_env("APPDATA");
    if (!appdata) return std::nullopt;
    return platform::join_path(platform::join_path(platform::join_path(*appdata, "Zelvo Audio"), "Zelvo Dock"),
                               "Zelvo Dock.settings");
}

std::optional<LegacySettings> read_legacy_settings(std::string_view bytes) {
    if (!base::text::is_valid_utf8(bytes)) return std::nullopt;
    if (bytes.starts_with(utf8_bom)) bytes.remove_prefix(utf8_bom.size());

    return LegacyReader(bytes).read();
}

bool legacy_setting_bool(const LegacySettings& legacy, std::string_view key, bool fallback) {
    const auto entry = legacy.find(key);
    if (entry == legacy.end()) return fallback;
    const std::string& value = entry->second;
    if (value.size() == 1) return value == "1";
    return value.size() == 4 && base::text::ascii_lower(value) == "true";
}

std::string legacy_language(std::string_view value) {
    std::string language = base::text::ascii_lower(base::text::trim(value));
    std::ranges::replace(language, '_', '-');
    language.resize(std::min(language.size(), language.find('-')));
    return is_accepted_language(language) ? language : std::string("en");
}

DockSettings import_legacy_settings(const LegacySettings& legacy) {
    DockSettings settings = default_settings();
    const auto text = [&](std::string_view key) -> std::optional<std::string> {
        const auto entry = legacy.find(key);
        if (entry == legacy.end()) return std::nullopt;
        return std::string(base::text::trim(entry->second));
    };
    settings.install_vst3 = legacy_setting_bool(legacy, "installVst3", settings.install_vst3);
    settings.install_audio_unit = legacy_setting_bool(legacy, "installAudioUnit", settings.install_audio_unit);
    settings.custom_vst3_enabled = legacy_setting_bool(legacy, "customVst3Enabled", false);
    settings.custom_vst3_directory = text("customVst3Directory").value_or("");
    if (auto content = text("contentDirectory"); content && !content->empty()) {
        settings.content_directory = std::move(*content);
    }
    settings.check_dock_updates_automatically =
        legacy_setting_bool(legacy, "autoCheckUpdates", settings.check_dock_updates_automatically);
    settings.download_dock_updates_automatically =
        legacy_setting_bool(legacy, "autoDownloadUpdates", settings.download_dock_updates_automatically);
    if (const auto entry = legacy.find("language"); entry != legacy.end()) {
        settings.language = legacy_language(entry->second);
    }
    return settings;
}

}  // namespace zelvo_dock_lib::storage
