#pragma once
// The product catalogue's one JSON format, whether it comes from the service,
// the cache file or the copy built into the program. The reader checks the
// shape only; the rules on values live in catalog.hpp.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace zelvo_dock_lib::catalog {

// One platform's installer of a product.
struct PlatformRelease {
    std::string version;
    std::string release_date;
    std::string release_summary;
    std::string release_notes_url;
    std::string filename;
    std::string content_type;
    std::uint64_t size = 0;
    std::string sha256;

    static constexpr std::string_view json_name = "PlatformRelease";
    static constexpr auto json_fields() {
        using base::json::field;
        return std::tuple{field("version", &PlatformRelease::version),
                          field("releaseDate", &PlatformRelease::release_date),
                          field("releaseSummary", &PlatformRelease::release_summary),
                          field("releaseNotesUrl", &PlatformRelease::release_notes_url),
                          field("filename", &PlatformRelease::filename),
                          field("contentType", &PlatformRelease::content_type),
                          field("size", &PlatformRelease::size),
                          field("sha256", &PlatformRelease::sha256)};
    }
    friend bool operator==(const PlatformRelease&, const PlatformRelease&) = default;
};

struct CatalogPrice {
    double amount = 0;
    std::string currency;

    static constexpr std::string_view json_name = "CatalogPrice";
    static constexpr auto json_fields() {
        using base::json::field;
        return std::tuple{field("amount", &CatalogPrice::amount), field("currency", &CatalogPrice::currency)};
    }
    friend bool operator==(const CatalogPrice&, const CatalogPrice&) = default;
};

// The platform key of the only release this program installs.
inline constexpr std::string_view windows_platform_key = "windows-x64";

struct CatalogProduct {
    std::string id;
    std::string name;
    std::string category;
    std::string functional_type;
    std::string tagline;
    std::string short_description;
    std::string artwork_url;
    std::string product_page_url;
    std::string purchase_url;
    CatalogPrice price;
    std::string visibility;
    std::string release_channel;
    std::string version;
    std::string release_notes_url;
    // Ordered by key byte for byte, one release per key.
    std::map<std::string, PlatformRelease> platforms;

    static constexpr std::string_view json_name = "CatalogProduct";
    static constexpr auto json_fields() {
        using base::json::field;
        return std::tuple{field("id", &CatalogProduct::id),
                          field("name", &CatalogProduct::name),
                          field("category", &CatalogProduct::category),
                          field("functionalType", &CatalogProduct::functional_type),
                          field("tagline", &CatalogProduct::tagline),
                          field("shortDescription", &CatalogProduct::short_description),
                          field("artworkUrl", &CatalogProduct::artwork_url),
                          field("productPageUrl", &CatalogProduct::product_page_url),
                          field("purchaseUrl", &CatalogProduct::purchase_url),
                          field("price", &CatalogProduct::price),
                          field("visibility", &CatalogProduct::visibility),
                          field("releaseChannel", &CatalogProduct::release_channel),
                          field("version", &CatalogProduct::version),
                          field("releaseNotesUrl", &CatalogProduct::release_notes_url),
                          field("platforms", &CatalogProduct::platforms)};
    }
    friend bool operator==(const CatalogProduct&, const CatalogProduct&) = default;
};

// The whole document.
struct Catalog {
    std::uint8_t schema = 0;
    std::vector<CatalogProduct> products;

    static constexpr std::string_view json_name = "Catalog";
    static constexpr auto json_fields() {
        using base::json::field;
        return std::tuple{field("schema", &Catalog::schema), field("products", &Catalog::products)};
    }
    friend bool operator==(const Catalog&, const Catalog&) = default;
};

// Bytes to a catalogue of the right shape, or the JSON reader's description
// of the first fault. No value rule is applied here.
base::Result<Catalog> read_catalog(std::string_view bytes);

// Compact JSON, keys in declared order. Writing does not fail.
std::string serialize_catalog(const Catalog& catalog);
std::string serialize_catalog_product(const CatalogProduct& product);
std::string serialize_catalog_price(const CatalogPrice& price);
std::string serialize_platform_release(const PlatformRelease& release);

}  // namespace zelvo_dock_lib::catalog
