#include <gtest/gtest.h>

#include <functional>

#include "catalog/catalog.hpp"
#include "catalog/catalog_samples.hpp"

namespace {

using namespace catalog_test;

constexpr const char* bad_id = "The product identifier is invalid.";
constexpr const char* bad_entry = "The catalogue entry for zelvo.sample is invalid.";
constexpr const char* bad_release = "The release metadata for zelvo.sample is invalid.";

TEST(ProductIdentifier, AllowsOnlyLowerCaseLettersDigitsDotAndHyphen) {
    struct Case {
        std::string id;
        bool valid;
    };
    const Case cases[] = {
        {"zelvo.oblena", true},         {"a", true},
        {"0.9-beta", true},             {std::string(64, 'a'), true},
        {std::string(65, 'a'), false},  {"", false},
        {"Zelvo.oblena", false},        {"zelvo_oblena", false},
        {"zelvo oblena", false},        {"zelvo.\xC3\xA9", false},
        {std::string("zelvo\0x", 7), false}, {"zelvo/oblena", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_valid_product_id(c.id), c.valid) << c.id;
}

struct RuleCase {
    const char* what;
    std::function<void(CatalogProduct&)> change;
    const char* error;  // nullptr: accepted
};

void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.what; }

class CatalogRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(CatalogRules, AcceptsOrGivesTheRulesText) {
    const RuleCase& c = GetParam();
    CatalogProduct product = sample_product();
    product.platforms.emplace("macos-universal", sample_release("Sample_1.0.0_macOS.dmg"));
    c.change(product);
    const auto result = parse_catalog(serialize_catalog(sample_catalog({product})));
    if (c.error == nullptr) {
        ASSERT_TRUE(result.has_value()) << c.what << ": " << result.error();
        EXPECT_EQ(result->products.at(0), product) << c.what;
    } else {
        ASSERT_FALSE(result.has_value()) << c.what;
        EXPECT_EQ(result.error(), c.error) << c.what;
    }
}

PlatformRelease& windows(CatalogProduct& p) { return p.platforms.at("windows-x64"); }

INSTANTIATE_TEST_SUITE_P(
    Cases, CatalogRules,
    ::testing::Values(
        RuleCase{"valid", [](CatalogProduct&) {}, nullptr},
        RuleCase{"64-character id", [](CatalogProduct& p) { p.id = std::string(64, 'z'); }, nullptr},
        RuleCase{"65-character id", [](CatalogProduct& p) { p.id = std::string(65, 'z'); }, bad_id},
        RuleCase{"empty id", [](CatalogProduct& p) { p.id.clear(); }, bad_id},
        RuleCase{"capital in id", [](CatalogProduct& p) { p.id = "zelvo.Sample"; }, bad_id},
        RuleCase{"bad id before blank name",
                 [](CatalogProduct& p) {
                     p.id = "zelvo_sample";
                     p.name = " ";
                 },
                 bad_id},
        RuleCase{"name three blanks", [](CatalogProduct& p) { p.name = "   "; }, bad_entry},
        RuleCase{"name of Unicode white space only", [](CatalogProduct& p) { p.name = "\xC2\xA0\xE3\x80\x80\t"; },
                 bad_entry},
        RuleCase{"name with blanks around", [](CatalogProduct& p) { p.name = " OBLENA "; }, nullptr},
        RuleCase{"empty functionalType", [](CatalogProduct& p) { p.functional_type.clear(); }, bad_entry},
        RuleCase{"blank shortDescription", [](CatalogProduct& p) { p.short_description = "\r\n"; }, bad_entry},
        RuleCase{"blank tagline is not checked", [](CatalogProduct& p) { p.tagline = ""; }, nullptr},
        RuleCase{"category Effect", [](CatalogProduct& p) { p.category = "Effect"; }, bad_entry},
        RuleCase{"category with a blank", [](CatalogProduct& p) { p.category = "effect "; }, bad_entry},
        RuleCase{"category instrument", [](CatalogProduct& p) { p.category = "instrument"; }, nullptr},
        RuleCase{"category sound-library", [](CatalogProduct& p) { p.category = "sound-library"; }, nullptr},
        RuleCase{"visibility private", [](CatalogProduct& p) { p.visibility = "private"; }, nullptr},
        RuleCase{"visibility unlisted", [](CatalogProduct& p) { p.visibility = "unlisted"; }, nullptr},
        RuleCase{"visibility hidden", [](CatalogProduct& p) { p.visibility = "hidden"; }, bad_entry},
        RuleCase{"visibility Public", [](CatalogProduct& p) { p.visibility = "Public"; }, bad_entry},
        RuleCase{"releaseChannel beta", [](CatalogProduct& p) { p.release_channel = "beta"; }, nullptr},
        RuleCase{"releaseChannel Beta", [](CatalogProduct& p) { p.release_channel = "Beta"; }, bad_entry},
        RuleCase{"releaseChannel alpha", [](CatalogProduct& p) { p.release_channel = "alpha"; }, bad_entry},
        RuleCase{"no release", [](CatalogProduct& p) { p.platforms.clear(); }, bad_entry},
        RuleCase{"only a macOS release", [](CatalogProduct& p) { p.platforms.erase("windows-x64"); }, nullptr},
        RuleCase{"other values are not checked",
                 [](CatalogProduct& p) {
                     p.version = "";
                     p.price = {.amount = -3, .currency = ""};
                     p.artwork_url = "not a url";
                     windows(p).release_date = "";
                     windows(p).content_type = "";
                     windows(p).release_summary = "";
                 },
                 nullptr},
        RuleCase{"upper-case digest", [](CatalogProduct& p) { windows(p).sha256 = std::string(64, 'F'); }, nullptr},
        RuleCase{"mixed digest",
                 [](CatalogProduct& p) { windows(p).sha256 = std::string(32, '0') + std::string(32, 'b'); }, nullptr},
        RuleCase{"63-digit digest", [](CatalogProduct& p) { windows(p).sha256 = std::string(63, 'a'); }, bad_release},
        RuleCase{"65-digit digest", [](CatalogProduct& p) { windows(p).sha256 = std::string(65, 'a'); }, bad_release},
        RuleCase{"digest with g", [](CatalogProduct& p) { windows(p).sha256.back() = 'g'; }, bad_release},
        RuleCase{"digest with a blank", [](CatalogProduct& p) { windows(p).sha256.back() = ' '; }, bad_release},
        RuleCase{"size 0", [](CatalogProduct& p) { windows(p).size = 0; }, bad_release},
        RuleCase{"size 1", [](CatalogProduct& p) { windows(p).size = 1; }, nullptr},
        RuleCase{"version of white space", [](CatalogProduct& p) { windows(p).version = " \t"; }, bad_release},
        RuleCase{"empty filename", [](CatalogProduct& p) { windows(p).filename.clear(); }, bad_release},
        RuleCase{"bad macOS release",
                 [](CatalogProduct& p) { p.platforms.at("macos-universal").size = 0; }, bad_release},
        RuleCase{"bad release under any key",
                 [](CatalogProduct& p) {
                     p.platforms.emplace("linux", sample_release(""));
                 },
                 bad_release},
        RuleCase{"entry rules before release rules",
                 [](CatalogProduct& p) {
                     p.category = "";
                     windows(p).size = 0;
                 },
                 bad_entry}));

TEST(CatalogRules, SchemaMustBeOne) {
    const std::string text = serialize_catalog(sample_catalog({sample_product()}));
    const auto two = parse_catalog(replaced(text, R"("schema":1)", R"("schema":2)"));
    ASSERT_FALSE(two.has_value());
    EXPECT_EQ(two.error(), "The catalogue schema is not supported.");

    const auto too_large = parse_catalog(replaced(text, R"("schema":1)", R"("schema":256)"));
    ASSERT_FALSE(too_large.has_value());
    EXPECT_TRUE(too_large.error().starts_with("The Zelvo catalogue is invalid: ")) << too_large.error();
    EXPECT_NE(too_large.error().find("256"), std::string::npos) << too_large.error();
}

TEST(CatalogRules, ShapeFaultsCarryTheReadersDescription) {
    for (const char* text : {"", "{", "[]", "{\"schema\":1}", "{\"schema\":1,\"products\":[]} x", "null"}) {
        const auto result = parse_catalog(text);
        ASSERT_FALSE(result.has_value()) << text;
        EXPECT_TRUE(result.error().starts_with("The Zelvo catalogue is invalid: ")) << result.error();
        EXPECT_GT(result.error().size(), std::string_view("The Zelvo catalogue is invalid: ").size());
    }
}

TEST(CatalogRules, EmptyProductListIsAccepted) {
    const auto result = parse_catalog("{\"schema\":1,\"products\":[]}\r\n");
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(result->products.empty());
}

TEST(CatalogRules, FirstBadProductInListOrderDecides) {
    CatalogProduct blank = sample_product("zelvo.b");
    blank.name = "";
    CatalogProduct bad_release_product = sample_product("zelvo.a");
    bad_release_product.platforms.at("windows-x64").size = 0;
    const auto result = parse_catalog(serialize_catalog(
        sample_catalog({sample_product("zelvo.c"), blank, bad_release_product, sample_product("Bad")})));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "The catalogue entry for zelvo.b is invalid.");
}

TEST(CatalogRules, KeepsDocumentOrderAndRepeatedIdentifiers) {
    CatalogProduct later = sample_product("zelvo.a");
    later.name = "LATER";
    const Catalog catalog = sample_catalog({sample_product("zelvo.b"), sample_product("zelvo.a"), later});
    const auto result = parse_catalog(serialize_catalog(catalog));
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, catalog);
}

std::vector<std::string> ids_of(const std::vector<CatalogProduct>& products) {
    std::vector<std::string> ids;
    for (const auto& p : products) ids.push_back(p.id + (p.name == "SAMPLE" ? "" : "/" + p.name));
    return ids;
}

TEST(OrderProductsById, OneProductPerIdInByteOrder) {
    struct Case {
        std::vector<std::string> input;  // "id" or "id/name"
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {{}, {}},
        {{"zelvo.b", "zelvo.a", "zelvo.ab"}, {"zelvo.a", "zelvo.ab", "zelvo.b"}},
        {{"zelvo.a/FIRST", "zelvo.b", "zelvo.a/SECOND"}, {"zelvo.a/SECOND", "zelvo.b"}},
        {{"zelvo.\xC3\xA9", "zelvo.z", "Zelvo.z", "zelvo-z"}, {"Zelvo.z", "zelvo-z", "zelvo.z", "zelvo.\xC3\xA9"}},
    };
    for (const Case& c : cases) {
        std::vector<CatalogProduct> products;
        for (const std::string& entry : c.input) {
            const auto slash = entry.find('/');
            products.push_back(sample_product(entry.substr(0, slash)));
            if (slash != std::string::npos) products.back().name = entry.substr(slash + 1);
        }
        EXPECT_EQ(ids_of(order_products_by_id(std::move(products))), c.expected);
    }
}

TEST(FindCatalogProduct, ExactIdentifierOnly) {
    CatalogProduct second = sample_product("zelvo.a");
    second.name = "SECOND";
    const std::vector<CatalogProduct> products{sample_product("zelvo.b"), sample_product("zelvo.a"), second};

    const auto found = find_catalog_product(products, "zelvo.a");
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_EQ(found->name, "SAMPLE");  // the first of equal identifiers

    for (const char* id : {"zelvo.A", "ZELVO.A", "zelvo.a ", "zelvo.", ""}) {
        const auto missing = find_catalog_product(products, id);
        ASSERT_FALSE(missing.has_value()) << id;
        EXPECT_EQ(missing.error(), "This product is not available in the current catalogue.");
    }
    EXPECT_FALSE(find_catalog_product({}, "zelvo.a").has_value());
}

}  // namespace
