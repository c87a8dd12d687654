// The legacy settings file: an XML document whose elements named VALUE carry
// a legacy key in `name` and its value in `val`. It is only ever read.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <pugixml.hpp>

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

// The code point of a character reference's body ("#65" or "#x41"), or
// nothing when it names no character that text may hold.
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
        value = value * (hex ? 16 : 10) + digit;
        if (value > 0x10FFFF) return std::nullopt;
    }
    if (value == 0 || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
    return value;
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
            if (!code_point) return std::nullopt;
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

// Whether the start tag whose name begins at `name_offset` was closed before
// `error_offset`. The parser keeps the element whose start tag an error cut
// short, with the attributes read so far; such an element does not count.
bool start_tag_closed_before(std::string_view text, std::ptrdiff_t name_offset, std::ptrdiff_t error_offset) {
    if (name_offset < 0) return false;
    char quote = 0;
    for (auto at = static_cast<std::size_t>(name_offset); at < text.size(); ++at) {
        const char c = text[at];
        if (quote != 0) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return static_cast<std::ptrdiff_t>(at) < error_offset;
        }
    }
    return false;
}

// The next node in document order.
pugi::xml_node next_in_document(pugi::xml_node node) {
    if (node.first_child()) return node.first_child();
    while (node && !node.next_sibling()) node = node.parent();
    return node ? node.next_sibling() : pugi::xml_node();
}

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

    // References are resolved here rather than by the parser, so that an
    // unknown entity can be told apart from text.
    pugi::xml_document document;
    const pugi::xml_parse_result parsed =
        document.load_buffer(bytes.data(), bytes.size(), pugi::parse_default & ~pugi::parse_escapes, pugi::encoding_utf8);

    LegacySettings legacy;
    for (pugi::xml_node node = document.first_child(); node; node = next_in_document(node)) {
        if (node.type() != pugi::node_element || std::string_view(node.name()) != "VALUE") continue;
        if (!parsed && !start_tag_closed_before(bytes, node.offset_debug(), parsed.offset)) continue;
        std::optional<std::string> name;
        std::optional<std::string> value;
        for (const pugi::xml_attribute attribute : node.attributes()) {
            const std::string_view attribute_name = attribute.name();
            if (attribute_name == "name") name = resolve_references(attribute.value());
            else if (attribute_name == "val") value = resolve_references(attribute.value());
        }
        if (name && value) legacy.insert_or_assign(std::move(*name), std::move(*value));
    }
    return legacy;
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
