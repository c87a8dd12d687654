// Feeds arbitrary bytes to the settings reader, as the content of the
// settings file and as the `settings` argument of save_settings: it must
// never fail, both readings must agree, and settings that read must write and
// read back to the same record.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "storage/settings.hpp"

using namespace zelvo_dock_lib::storage;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    DockSettings from_file = default_settings();
    const bool file_reads = bool(base::json::read_into(bytes, from_file));

    const auto document = base::json::parse(bytes);
    if (!document) {
        if (file_reads) std::abort();
        return 0;
    }
    const auto from_argument = decode_save_settings_args(*document, document->root());
    if (file_reads != from_argument.has_value()) std::abort();
    if (!file_reads) return 0;
    if (!(*from_argument == from_file)) std::abort();

    const std::string written = base::json::write(from_file);
    DockSettings again;
    if (!base::json::read_into(written, again) || !(again == from_file)) std::abort();
    if (base::json::write(again) != written) std::abort();
    return 0;
}
