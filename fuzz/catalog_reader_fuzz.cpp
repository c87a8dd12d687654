// Feeds arbitrary bytes to the catalogue reader and the catalogue rules. A
// catalogue that reads must write and read back to the same value, and the
// rules must agree with the reader on what is readable.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "catalog/catalog.hpp"

using namespace zelvo_dock_lib::catalog;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto catalog = read_catalog(bytes);
    const auto parsed = parse_catalog(bytes);
    if (!catalog) {
        if (parsed) std::abort();
        return 0;
    }
    // Non-finite amounts cannot come from JSON, so every catalogue that reads
    // round-trips exactly (NaN aside, which cannot occur either).
    const std::string written = serialize_catalog(*catalog);
    const auto again = read_catalog(written);
    if (!again || !(*again == *catalog)) std::abort();
    if (serialize_catalog(*again) != written) std::abort();
    if (parsed && !(*parsed == *catalog)) std::abort();
    (void)order_products_by_id(catalog->products);
    return 0;
}
