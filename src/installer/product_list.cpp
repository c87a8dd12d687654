#include "installer/product_list.hpp"

#include <utility>

#include "api/service.hpp"
#include "catalog/catalog.hpp"
#include "installer/detection.hpp"

namespace zelvo_dock_lib::installer {

catalog::ProductView build_product_view(const catalog::CatalogProduct& product, const storage::DockSettings& settings) {
    const InstalledProduct found = detect_installed_product(product.id, settings);
    return catalog::build_product_view(product, settings, found.installed_formats, found.installed_version);
}

base::Task<base::Result<std::vector<catalog::ProductView>>> get_products(api::ApiClient client) {
    const storage::DockSettings settings = storage::load_settings();

    auto builtin = catalog::parse_catalog(catalog::BUILTIN_CATALOG);
    if (!builtin) co_return base::fail(std::move(builtin.error()));

    // The service's catalogue is listed as sent, without the catalogue
    // rules; a failed request is not reported, the stored copies stand in.
    catalog::Catalog used;
    auto fetched = co_await api::get_json<catalog::Catalog>(std::move(client), "/catalog");
    if (fetched) {
        auto written = catalog::write_catalog_cache(*fetched);
        if (!written) co_return base::fail(std::move(written.error()));
        used = std::move(*fetched);
    } else if (auto cached = catalog::read_catalog_cache()) {
        used = std::move(*cached);
    } else {
        used = std::move(*builtin);
    }

    std::vector<catalog::ProductView> views;
    const std::vector<catalog::CatalogProduct> products = catalog::order_products_by_id(std::move(used.products));
    views.reserve(products.size());
    for (const catalog::CatalogProduct& product : products) views.push_back(build_product_view(product, settings));
    co_return views;
}

}  // namespace zelvo_dock_lib::installer
