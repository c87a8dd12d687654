#include "catalog/catalog.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <utility>

#include "storage/program_files.hpp"
#include "base/text.hpp"
#include "platform/platform.hpp"

namespace zelvo_dock_lib::catalog {
namespace {

constexpr std::size_t max_product_id_length = 64;
constexpr std::size_t sha256_hex_length = 64;

constexpr std::array categories{std::string_view("effect"), std::string_view("instrument"),
                                std::string_view("sound-library")};
constexpr std::array visibilities{std::string_view("public"), std::string_view("private"),
                                  std::string_view("unlisted")};
constexpr std::array release_channels{std::string_view("stable"), std::string_view("beta")};

bool is_blank(std::string_view text) { return base::text::trim(text).empty(); }

template <std::size_t N>
bool is_one_of(std::string_view value, const std::array<std::string_view, N>& allowed) {
    return std::ranges::find(allowed, value) != allowed.end();
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_valid_entry(const CatalogProduct& product) {
    return !is_blank(product.name) && !is_blank(product.functional_type) && !is_blank(product.short_description) &&
           is_one_of(product.category, categories) && is_one_of(product.visibility, visibilities) &&
           is_one_of(product.release_channel, release_channels) && !product.platforms.empty();
}

bool is_valid_release(const PlatformRelease& release) {
    return !is_blank(release.version) && !is_blank(release.filename) && release.size != 0 &&
           release.sha256.size() == sha256_hex_length && std::ranges::all_of(release.sha256, is_hex_digit);
}

base::Status check_product(const CatalogProduct& product) {
    if (!is_valid_product_id(product.id)) return base::fail(std::string(invalid_product_id_text));
    if (!is_valid_entry(product)) return base::fail("The catalogue entry for " + product.id + " is invalid.");
    for (const auto& [key, release] : product.platforms) {
        if (!is_valid_release(release)) return base::fail("The release metadata for " + product.id + " is invalid.");
    }
    return {};
}

}  // namespace

bool is_valid_product_id(std::string_view id) {
    if (id.empty() || id.size() > max_product_id_length) return false;
    return std::ranges::all_of(id, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    });
}

base::Result<Catalog> parse_catalog(std::string_view bytes) {
    auto catalog = read_catalog(bytes);
    if (!catalog) return base::fail("The Zelvo catalogue is invalid: " + catalog.error());
    if (catalog->schema != 1) return base::fail("The catalogue schema is not supported.");
    for (const CatalogProduct& product : catalog->products) {
        if (auto status = check_product(product); !status) return base::fail(std::move(status.error()));
    }
    return catalog;
}

std::vector<CatalogProduct> order_products_by_id(std::vector<CatalogProduct> products) {
    // std::string compares its characters as unsigned bytes, so the map's
    // order is the byte order of the UTF-8 identifiers.
    std::map<std::string, CatalogProduct> by_id;
    for (CatalogProduct& product : products) {
        std::string id = product.id;
        by_id.insert_or_assign(std::move(id), std::move(product));
    }
    std::vector<CatalogProduct> ordered;
    ordered.reserve(by_id.size());
    for (auto& [id, product] : by_id) ordered.push_back(std::move(product));
    return ordered;
}

std::optional<Catalog> read_catalog_cache() {
    auto path = storage::catalog_cache_path();
    if (!path) return std::nullopt;
    auto bytes = storage::read_program_file(*path);
    if (!bytes) return std::nullopt;
    auto catalog = parse_catalog(*bytes);
    if (!catalog) return std::nullopt;
    return std::move(*catalog);
}

base::Status write_catalog_cache(const Catalog& catalog) {
    auto path = storage::catalog_cache_path();
    if (!path) return base::fail(std::move(path.error()));
    return storage::write_json_file(*path, catalog);
}

base::Result<Catalog> load_install_catalog() {
    auto builtin = parse_catalog(BUILTIN_CATALOG);
    if (!builtin) return base::fail(std::move(builtin.error()));
    auto cached = read_catalog_cache();
    Catalog& used = cached ? *cached : *builtin;
    return Catalog{.schema = 1, .products = order_products_by_id(std::move(used.products))};
}

base::Result<CatalogProduct> find_catalog_product(std::vector<CatalogProduct> products, std::string_view id) {
    const auto found = std::ranges::find(products, id, &CatalogProduct::id);
    if (found == products.end()) return base::fail(std::string(product_not_available_text));
    return std::move(*found);
}

}  // namespace zelvo_dock_lib::catalog
