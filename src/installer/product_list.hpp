#pragma once
// The product list: every product of the catalogue, assembled afresh on each
// call (the service's catalogue, else the cached copy, else the built-in
// copy), with what is installed of it. Lives beside detection because the
// catalogue itself knows nothing of the disk.

#include <vector>

#include "api/api_client.hpp"
#include "storage/settings.hpp"
#include "base/async.hpp"
#include "base/result.hpp"
#include "catalog/catalog_format.hpp"
#include "catalog/product_views.hpp"

namespace zelvo_dock_lib::installer {

// The view of one product with what detection finds of it on disk now.
// Blocks for the detection's PowerShell run.
catalog::ProductView build_product_view(const catalog::CatalogProduct& product, const storage::DockSettings& settings);

// The body of the command `get_products`: one view per product identifier,
// in ascending order of identifier, or one error text. Fails only when the
// built-in catalogue breaks a rule, or when a fetched catalogue cannot be
// written to the cache. The reply is `catalog::serialize_product_views`.
base::Task<base::Result<std::vector<catalog::ProductView>>> get_products(api::ApiClient client);

}  // namespace zelvo_dock_lib::installer
