#pragma once
// One product as the interface shows it: the catalogue's texts and links, the
// installed and available versions, the product's state, its price as text
// and its presentation. Building a view is pure: what was found on disk is
// handed in by the caller.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "storage/settings.hpp"
#include "base/json.hpp"
#include "catalog/catalog_format.hpp"

namespace zelvo_dock_lib::catalog {

// How the front end dresses a product: its artwork, accent colour and the
// style of its title.
struct ProductPresentation {
    std::string_view artwork;
    std::string_view accent;
    std::string_view name_style;
};

// The product's row of the fixed table; an identifier without a row of its
// own takes the row of zelvo.oblena.
ProductPresentation product_presentation(std::string_view product_id);

struct ProductView {
    std::string id;
    std::string name;
    std::string category;
    std::string functional_type;
    std::string description;
    std::string version;
    std::optional<std::string> available_version;
    std::vector<std::string> formats;
    std::vector<std::string> required_formats;
    std::vector<std::string> installed_formats;
    std::string artwork;
    std::string accent;
    std::string name_style;
    std::string state;
    std::string release_channel;
    std::optional<std::string> price;
    std::string product_page_url;
    std::string purchase_url;
    std::string release_notes_url;

    static constexpr std::string_view json_name = "ProductView";
    static constexpr auto json_fields() {
        using base::json::field;
        return std::tuple{field("id", &ProductView::id),
                          field("name", &ProductView::name),
                          field("category", &ProductView::category),
                          field("functionalType", &ProductView::functional_type),
                          field("description", &ProductView::description),
                          field("version", &ProductView::version),
                          field("availableVersion", &ProductView::available_version),
                          field("formats", &ProductView::formats),
                          field("requiredFormats", &ProductView::required_formats),
                          field("installedFormats", &ProductView::installed_formats),
                          field("artwork", &ProductView::artwork),
                          field("accent", &ProductView::accent),
                          field("nameStyle", &ProductView::name_style),
                          field("state", &ProductView::state),
                          field("releaseChannel", &ProductView::release_channel),
                          field("price", &ProductView::price),
                          field("productPageUrl", &ProductView::product_page_url),
                          field("purchaseUrl", &ProductView::purchase_url),
                          field("releaseNotesUrl", &ProductView::release_notes_url)};
    }
    friend bool operator==(const ProductView&, const ProductView&) = default;
};

// The version that the catalogue offers for Windows: the "windows-x64"
// release's, else the product's own.
const std::string& available_version(const CatalogProduct& product);

// One part of a dotted version as a number: its leading ASCII digits, or 0
// when there are none or they do not fit in 64 bits.
std::uint64_t version_component(std::string_view part);

// Whether `installed` is older than `available`, comparing dotted numbers
// part by part with missing parts counting as 0.
bool version_is_older(std::string_view installed, std::string_view available);

// The price as display text ("€29", "$29.50", "15 CHF"), or nothing when the
// amount is not above 0.
std::optional<std::string> format_price(const CatalogPrice& price);

// The view of one product, from the catalogue entry, the settings and what
// detection found of it on disk (its formats and, when read, its version).
ProductView build_product_view(const CatalogProduct& product, const storage::DockSettings& settings,
                               std::span<const std::string> installed_formats,
                               const std::optional<std::string>& installed_version);

// The product list's reply: a compact JSON array of the views, in order.
std::string serialize_product_views(std::span<const ProductView> views);

}  // namespace zelvo_dock_lib::catalog
