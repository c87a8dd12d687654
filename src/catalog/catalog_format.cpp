#include "catalog/catalog_format.hpp"

namespace zelvo_dock_lib::catalog {

base::Result<Catalog> read_catalog(std::string_view bytes) { return base::json::read<Catalog>(bytes); }

std::string serialize_catalog(const Catalog& catalog) { return base::json::write(catalog); }

std::string serialize_catalog_product(const CatalogProduct& product) { return base::json::write(product); }

std::string serialize_catalog_price(const CatalogPrice& price) { return base::json::write(price); }

std::string serialize_platform_release(const PlatformRelease& release) { return base::json::write(release); }

}  // namespace zelvo_dock_lib::catalog
