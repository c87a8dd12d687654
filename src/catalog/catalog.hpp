#pragma once
// The rules that make a catalogue acceptable, the product identifier rule,
// and the catalogue's two stored copies: the one built into the program and
// the cache of the last one fetched. Nothing here keeps a catalogue between
// calls; every caller parses and reads afresh.

#include <optional>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "catalog/catalog_format.hpp"

namespace zelvo_dock_lib::catalog {

inline constexpr std::string_view invalid_product_id_text = "The product identifier is invalid.";
inline constexpr std::string_view product_not_available_text =
    "This product is not available in the current catalogue.";

// The catalogue compiled into the program: indented JSON with CRLF line ends.
extern const std::string_view BUILTIN_CATALOG;

// 1 to 64 bytes, each a-z, 0-9, "." or "-".
bool is_valid_product_id(std::string_view id);

// Reads the bytes as a catalogue and applies the catalogue rules; the first
// broken rule gives its text. Products stay in document order.
base::Result<Catalog> parse_catalog(std::string_view bytes);

// One product per identifier (the later of equal ones), in ascending byte
// order of the identifier.
std::vector<CatalogProduct> order_products_by_id(std::vector<CatalogProduct> products);

// The cache file's catalogue when it can be read and passes the rules;
// otherwise none, silently.
std::optional<Catalog> read_catalog_cache();

// Replaces the cache file with the catalogue as compact JSON.
base::Status write_catalog_cache(const Catalog& catalog);

// The catalogue that installing and uninstalling work from: the valid cache,
// else the built-in copy, ordered by identifier. Fails only when the
// built-in copy breaks a rule. Never touches the network.
base::Result<Catalog> load_install_catalog();

// The first product whose identifier equals `id` byte for byte.
base::Result<CatalogProduct> find_catalog_product(std::vector<CatalogProduct> products, std::string_view id);

}  // namespace zelvo_dock_lib::catalog
