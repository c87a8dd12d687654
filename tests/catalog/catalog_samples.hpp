#pragma once
// Valid catalogue records for tests, and a way to change their JSON text.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog.hpp"

namespace catalog_test {

using namespace zelvo_dock_lib::catalog;

inline PlatformRelease sample_release(std::string filename = "Sample_1.0.0_Windows.exe") {
    return PlatformRelease{.version = "1.0.0",
                           .release_date = "2025-01-31",
                           .release_summary = "First release.",
                           .release_notes_url = "https://zelvoaudio.com/notes",
                           .filename = std::move(filename),
                           .content_type = "application/vnd.microsoft.portable-executable",
                           .size = 1000,
                           .sha256 = std::string(64, 'a')};
}

inline CatalogProduct sample_product(std::string id = "zelvo.sample") {
    return CatalogProduct{.id = std::move(id),
                          .name = "SAMPLE",
                          .category = "effect",
                          .functional_type = "Delay",
                          .tagline = "Line.",
                          .short_description = "A delay.",
                          .artwork_url = "https://zelvoaudio.com/a.png",
                          .product_page_url = "https://zelvoaudio.com/p",
                          .purchase_url = "https://zelvoaudio.com/buy",
                          .price = {.amount = 29, .currency = "EUR"},
                          .visibility = "public",
                          .release_channel = "stable",
                          .version = "1.0.0",
                          .release_notes_url = "https://zelvoaudio.com/notes",
                          .platforms = {{"windows-x64", sample_release()}}};
}

inline Catalog sample_catalog(std::vector<CatalogProduct> products) {
    return Catalog{.schema = 1, .products = std::move(products)};
}

// The text with the first `from` replaced by `to`; the test fails when the
// text holds no `from`, so that a case cannot pass by changing nothing.
inline std::string replaced(std::string text, std::string_view from, std::string_view to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << "no " << from << " in " << text;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

}  // namespace catalog_test
