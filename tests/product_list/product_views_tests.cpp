#include "catalog/product_views.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "catalog/catalog_samples.hpp"

namespace catalog = zelvo_dock_lib::catalog;
namespace storage = zelvo_dock_lib::storage;
using catalog::CatalogPrice;
using catalog::CatalogProduct;
using catalog::ProductView;
using catalog_test::sample_product;
using catalog_test::sample_release;
using Formats = std::vector<std::string>;

namespace {

const Formats vst3{"VST3"};

CatalogProduct offering(std::string release_version, std::string product_version = "0.0.1") {
    CatalogProduct product = sample_product();
    product.version = std::move(product_version);
    product.platforms.at("windows-x64").version = std::move(release_version);
    return product;
}

ProductView view_of(const CatalogProduct& product, const Formats& formats, const std::optional<std::string>& version,
                    bool install_vst3 = true) {
    zelvo_dock_lib::storage::DockSettings settings;
    settings.install_vst3 = install_vst3;
    return catalog::build_product_view(product, settings, formats, version);
}

TEST(VersionComponent, LeadingDigitsOnly) {
    const std::vector<std::pair<std::string, std::uint64_t>> cases{
        {"0", 0},
        {"12", 12},
        {"007", 7},
        {"2b", 2},
        {"b2", 0},
        {" 2", 0},
        {"", 0},
        {"-1", 0},
        {"+1", 0},
        {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
        {"18446744073709551616", 0},
        {"99999999999999999999999x", 0},
        {"3\xd9\xa3", 3},  // an Arabic-Indic digit is not an ASCII digit
    };
    for (const auto& [part, value] : cases) EXPECT_EQ(catalog::version_component(part), value) << '"' << part << '"';
}

TEST(VersionIsOlder, ComparesDottedNumbers) {
    struct Case {
        std::string installed;
        std::string available;
        bool older;
    };
    const std::vector<Case> cases{
        {"1.2", "1.2.0", false},     {"1.2.0", "1.2", false},    {"1.2.9", "1.10", true},
        {"1.3", "1.2.9", false},     {"2.0", "1.9.9", false},    {"", "0.1.1", true},
        {"", "", false},             {"", "0", false},           {"1.0", "1.0.0.1", true},
        {"1.0.0.1", "1.0", false},   {"1.2b", "1.2", false},     {"1.2-beta", "1.3", true},
        {"1..2", "1.0.3", true},     {"v2", "1", true},          {"18446744073709551615", "1", false},
        {"18446744073709551616", "1", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(catalog::version_is_older(c.installed, c.available), c.older)
            << '"' << c.installed << "\" vs \"" << c.available << '"';
    }
}

TEST(FormatPrice, SymbolsForThreeCurrenciesAndTwoDecimalsForFractions) {
    const std::vector<std::pair<CatalogPrice, std::optional<std::string>>> cases{
        {{29, "EUR"}, "€29"},
        {{29.5, "USD"}, "$29.50"},
        {{7.25, "GBP"}, "£7.25"},
        {{15, "CHF"}, "15 CHF"},
        {{29, "eur"}, "29 eur"},
        {{19.99, "EUR"}, "€19.99"},
        {{1e6, "EUR"}, "€1000000"},
        {{0.004, "EUR"}, "€0.00"},
        {{29.999, "USD"}, "$30.00"},
        {{4.5, ""}, "4.50 "},
        {{0, "EUR"}, std::nullopt},
        {{-0.0, "EUR"}, std::nullopt},
        {{-5, "EUR"}, std::nullopt},
        {{std::numeric_limits<double>::quiet_NaN(), "EUR"}, std::nullopt},
        // Exactly half a hundredth rounds up; 9.995 is stored a little below
        // the half and rounds down.
        {{0.125, "EUR"}, "€0.13"},
        {{0.625, "EUR"}, "€0.63"},
        {{99.875, "USD"}, "$99.88"},
        {{9.995, "EUR"}, "€9.99"},
        {{99.995, "GBP"}, "£100.00"},
    };
    for (const auto& [price, text] : cases) {
        EXPECT_EQ(catalog::format_price(price), text) << price.amount << ' ' << price.currency;
    }
}

TEST(ProductPresentation, RowsOfTheTableAndOblenaForTheRest) {
    struct Case {
        std::string id;
        std::string artwork;
        std::string accent;
        std::string name_style;
    };
    const std::vector<Case> cases{
        {"zelvo.oblena", "/assets/oblena-art.png", "#aab9f0", "oblena"},
        {"zelvo.ulmari", "/assets/ulmari-art.png", "#c89a6d", "ulmari"},
        {"zelvo.hespel", "/assets/hespel-art.png", "#ef6457", "hespel"},
        {"zelvo.quorve", "/assets/quorve-art.png", "#e9875f", "climate"},
        {"zelvo.tavrin", "/assets/tavrin-art.jpg", "#b8d2ba", "tavrin"},
        {"zelvo.other", "/assets/oblena-art.png", "#aab9f0", "oblena"},
        {"zelvo.Tavrin", "/assets/oblena-art.png", "#aab9f0", "oblena"},
    };
    for (const Case& c : cases) {
        const ProductView view = view_of(sample_product(c.id), {}, std::nullopt);
        EXPECT_EQ(view.artwork, c.artwork) << c.id;
        EXPECT_EQ(view.accent, c.accent) << c.id;
        EXPECT_EQ(view.name_style, c.name_style) << c.id;
    }
}

TEST(BuildProductView, StateAndVersions) {
    struct Case {
        std::string name;
        Formats formats;
        std::optional<std::string> installed;
        std::string available;
        std::string state;
        std::string version;
        std::optional<std::string> available_version;
    };
    const std::vector<Case> cases{
        {"nothing installed", {}, std::nullopt, "1.2", "available", "1.2", std::nullopt},
        {"equal with a zero part", vst3, "1.2.0", "1.2", "installed", "1.2.0", std::nullopt},
        {"older by number", vst3, "1.2.9", "1.10", "update", "1.2.9", "1.10"},
        {"newer than offered", vst3, "2.0", "1.9.9", "installed", "2.0", std::nullopt},
        {"empty version read", vst3, "", "0.1.1", "update", "", "0.1.1"},
        {"no version read", vst3, std::nullopt, "1.3.2", "installed", "1.3.2", std::nullopt},
        // The flag alone decides availableVersion: a partial install that is
        // also older still offers the newer version.
        {"other format only and older", {"AU"}, "1.0", "1.1", "partial", "1.0", "1.1"},
        {"other format only and current", {"AU"}, "1.1", "1.1", "partial", "1.1", std::nullopt},
        {"version without formats", {}, "1.0", "1.1", "available", "1.0", "1.1"},
        {"format in other case", {"vst3"}, std::nullopt, "1.0", "partial", "1.0", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProductView view = view_of(offering(c.available), c.formats, c.installed);
        EXPECT_EQ(view.state, c.state);
        EXPECT_EQ(view.version, c.version);
        EXPECT_EQ(view.available_version, c.available_version);
        EXPECT_EQ(view.installed_formats, c.formats);
    }
}

TEST(BuildProductView, AvailableVersionFallsBackToTheProductsOwn) {
    CatalogProduct product = offering("ignored", "3.1");
    product.platforms = {{"macos-universal", sample_release()}};
    const ProductView view = view_of(product, vst3, "3.0");
    EXPECT_EQ(view.state, "update");
    EXPECT_EQ(view.available_version, "3.1");
    EXPECT_EQ(view_of(product, {}, std::nullopt).version, "3.1");
}

TEST(BuildProductView, FormatsAreAlwaysVst3WhateverTheSettings) {
    for (bool install_vst3 : {true, false}) {
        const ProductView view = view_of(sample_product(), vst3, "1.0.0", install_vst3);
        EXPECT_EQ(view.formats, vst3);
        EXPECT_EQ(view.required_formats, vst3);
        EXPECT_EQ(view.state, "installed");
    }
}

TEST(BuildProductView, WrittenWithEveryKeyInOrder) {
    CatalogProduct product = sample_product("zelvo.ulmari");
    product.platforms.at("windows-x64").version = "1.1.0";
    product.platforms.at("windows-x64").release_notes_url = "https://zelvoaudio.com/release-notes";
    product.price = {.amount = 0, .currency = "EUR"};
    const std::vector<ProductView> views{view_of(product, vst3, "1.0.0"), view_of(sample_product(), {}, std::nullopt)};

    EXPECT_EQ(catalog::serialize_product_views(views),
              R"([{"id":"zelvo.ulmari","name":"SAMPLE","category":"effect","functionalType":"Delay",)"
              R"("description":"A delay.","version":"1.0.0","availableVersion":"1.1.0","formats":["VST3"],)"
              R"("requiredFormats":["VST3"],"installedFormats":["VST3"],"artwork":"/assets/ulmari-art.png",)"
              R"("accent":"#c89a6d","nameStyle":"ulmari","state":"update","releaseChannel":"stable","price":null,)"
              R"("productPageUrl":"https://zelvoaudio.com/p","purchaseUrl":"https://zelvoaudio.com/buy",)"
              R"("releaseNotesUrl":"https://zelvoaudio.com/notes"},)"
              R"({"id":"zelvo.sample","name":"SAMPLE","category":"effect","functionalType":"Delay",)"
              R"("description":"A delay.","version":"1.0.0","availableVersion":null,"formats":["VST3"],)"
              R"("requiredFormats":["VST3"],"installedFormats":[],"artwork":"/assets/oblena-art.png",)"
              R"("accent":"#aab9f0","nameStyle":"oblena","state":"available","releaseChannel":"stable",)"
              R"("price":"€29","productPageUrl":"https://zelvoaudio.com/p","purchaseUrl":"https://zelvoaudio.com/buy",)"
              R"("releaseNotesUrl":"https://zelvoaudio.com/notes"}])");
    EXPECT_EQ(catalog::serialize_product_views({}), "[]");
}

}  // namespace
