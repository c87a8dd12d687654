#pragma once
// The user's settings: one DockSettings record kept as JSON in the settings
// file. Nothing holds them in memory; every user reads them afresh with
// load_settings, which never fails.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/json.hpp"
#include "base/result.hpp"

namespace zelvo_dock_lib::storage {

struct DockSettings {
    std::uint8_t schema = 3;
    std::string language = "en";
    bool install_vst3 = true;
    bool install_audio_unit = false;
    bool custom_vst3_enabled = false;
    std::string custom_vst3_directory;
    std::string content_directory;
    bool check_dock_updates_automatically = true;
    bool download_dock_updates_automatically = false;

    static constexpr std::string_view json_name = "DockSettings";
    static constexpr auto json_fields() {
        return std::tuple{
            base::json::field("schema", &DockSettings::schema),
            base::json::field("language", &DockSettings::language),
            base::json::field("installVst3", &DockSettings::install_vst3),
            base::json::field("installAudioUnit", &DockSettings::install_audio_unit),
            base::json::field("customVst3Enabled", &DockSettings::custom_vst3_enabled),
            base::json::field("customVst3Directory", &DockSettings::custom_vst3_directory),
            base::json::field("contentDirectory", &DockSettings::content_directory),
            base::json::field("checkDockUpdatesAutomatically", &DockSettings::check_dock_updates_automatically),
            base::json::field("downloadDockUpdatesAutomatically", &DockSettings::download_dock_updates_automatically),
        };
    }
    // A key missing from the JSON keeps the value of the record read into,
    // which starts as the defaults.
    static constexpr bool json_missing_keeps_value = true;

    friend bool operator==(const DockSettings&, const DockSettings&) = default;
};

inline constexpr std::uint8_t current_settings_schema = 3;
inline constexpr std::string_view settings_invalid = "The Dock settings are invalid.";
inline constexpr std::string_view custom_vst3_directory_missing =
    "Choose a custom VST3 directory or disable the custom path.";

// The interface languages the settings accept.
bool is_accepted_language(std::string_view language);

// The defaults; contentDirectory is formed from PUBLIC, read afresh each time.
DockSettings default_settings();

// Reads the settings file, migrating an older schema or importing the legacy
// settings file where needed. Never fails: the defaults stand in.
DockSettings load_settings();

// Validates the record and writes it whole, or gives one error text.
base::Status save_settings_file(const DockSettings& settings);

// Reads the `settings` argument of `save_settings` (an object, or an array of
// the values in key order) over the defaults. `settings` is the argument's
// value; finding it among the arguments is the dispatcher's work. Gives the
// JSON reader's error text, which the dispatcher wraps in its own argument
// error.
base::Result<DockSettings> decode_save_settings_args(const base::json::Document& document,
                                                     const base::json::Node& settings);

// ---------------------------------------------------------------- legacy file

// The legacy settings file's entries: legacy key to value.
using LegacySettings = std::map<std::string, std::string, std::less<>>;

// The legacy file's path below APPDATA, or nothing when APPDATA is not set.
std::optional<std::string> legacy_settings_path();

// Reads the entries of a legacy settings document. Nothing when the bytes are
// not UTF-8; otherwise every entry before the first XML error.
std::optional<LegacySettings> read_legacy_settings(std::string_view bytes);

// "1", or "true" in any case, is true; any other value false; the default when
// the key is absent.
bool legacy_setting_bool(const LegacySettings& legacy, std::string_view key, bool fallback);

// The language named by a legacy value such as "pt_BR", or "en".
std::string legacy_language(std::string_view value);

// The defaults with the legacy entries applied.
DockSettings import_legacy_settings(const LegacySettings& legacy);

}  // namespace zelvo_dock_lib::storage
