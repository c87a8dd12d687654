#include "storage/settings.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "storage/program_files.hpp"
#include "base/text.hpp"
#include "platform/platform.hpp"

namespace zelvo_dock_lib::storage {
namespace {

constexpr std::uint8_t previous_settings_schema = 2;
constexpr std::array<std::string_view, 5> accepted_languages = {"en", "pt", "es", "fr", "de"};

// The settings file as stored, read over the defaults; nothing when there is
// no file or it cannot be read as settings.
std::optional<DockSettings> read_settings_file() {
    const auto path = settings_path();
    if (!path) return std::nullopt;
    const auto bytes = read_program_file(*path);
    if (!bytes) return std::nullopt;
    DockSettings settings = default_settings();
    if (!base::json::read_into(*bytes, settings)) return std::nullopt;
    return settings;
}

// The legacy file imported over the defaults and saved, or the defaults when
// there is no readable legacy file.
DockSettings import_legacy_file_or_defaults() {
    const auto path = legacy_settings_path();
    if (!path) return default_settings();
    const auto bytes = read_program_file(*path);
    if (!bytes) return default_settings();
    const auto legacy = read_legacy_settings(*bytes);
    if (!legacy) return default_settings();
    DockSettings imported = import_legacy_settings(*legacy);
    // A refused save leaves the legacy file to be imported again next time.
    static_cast<void>(save_settings_file(imported));
    return imported;
}

}  // namespace

bool is_accepted_language(std::string_view language) {
    return std::ranges::find(accepted_languages, language) != accepted_languages.end();
}

DockSettings default_settings() {
    DockSettings settings;
    const std::string public_folder = platform::get_env("PUBLIC").value_or(platform::public_folder_fallback());
    settings.content_directory =
        base::text::from_utf8_lossy(platform::join_path(platform::join_path(public_folder, "Documents"), "Zelvo Audio"));
    return settings;
}

DockSettings load_settings() {
    if (auto stored = read_settings_file()) {
        if (stored->schema == current_settings_schema) return std::move(*stored);
        if (stored->schema == previous_settings_schema) {
            stored->schema = current_settings_schema;
            // A refused save keeps the old file, which is migrated again at
            // the next load.
            static_cast<void>(save_settings_file(*stored));
            return std::move(*stored);
        }
    }
    return import_legacy_file_or_defaults();
}

base::Status save_settings_file(const DockSettings& settings) {
    if (settings.schema != current_settings_schema || !is_accepted_language(settings.language) ||
        !(settings.install_vst3 || settings.install_audio_unit)) {
        return base::fail(std::string(settings_invalid));
    }
    if (settings.custom_vst3_enabled && base::text::trim(settings.custom_vst3_directory).empty()) {
        return base::fail(std::string(custom_vst3_directory_missing));
    }
    const auto path = settings_path();
    if (!path) return base::fail(path.error());
    return write_json_file(*path, settings);
}

base::Result<DockSettings> decode_save_settings_args(const base::json::Document& document,
                                                     const base::json::Node& settings) {
    DockSettings decoded = default_settings();
    if (auto status = base::json::decode(document, settings, decoded); !status) {
        return base::fail(std::move(status.error()));
    }
    return decoded;
}

}  // namespace zelvo_dock_lib::storage
