// Feeds arbitrary bytes to the import of the legacy settings file (XML): it
// must never fail, must refuse exactly the bytes that are not UTF-8, and the
// imported record must keep the rules of the import (an accepted language,
// schema 3).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text.hpp"
#include "storage/settings.hpp"

using namespace zelvo_dock_lib::storage;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto legacy = read_legacy_settings(bytes);
    if (legacy.has_value() != base::text::is_valid_utf8(bytes)) std::abort();
    if (!legacy) return 0;

    const DockSettings imported = import_legacy_settings(*legacy);
    if (imported.schema != 3 || !is_accepted_language(imported.language)) std::abort();
    for (const auto& [key, value] : *legacy) {
        if (!is_accepted_language(legacy_language(value))) std::abort();
        (void)legacy_setting_bool(*legacy, key, false);
    }
    return 0;
}
