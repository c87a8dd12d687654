#include "catalog/catalog_format.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "catalog/catalog_samples.hpp"

namespace {

using namespace catalog_test;

// One product with one release, as compact JSON.
std::string base_text() { return serialize_catalog(sample_catalog({sample_product()})); }

struct ShapeCase {
    const char* what;
    std::string_view from;  // changed in the base text...
    std::string_view to;    // ...to this
    const char* error;      // nullptr: reads; else a fragment of the reader's error
};

void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.what; }

class CatalogReaderShape : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(CatalogReaderShape, ReadsOrFails) {
    const ShapeCase& c = GetParam();
    const auto result = read_catalog(replaced(base_text(), c.from, c.to));
    if (c.error == nullptr) {
        EXPECT_TRUE(result.has_value()) << c.what << ": " << (result ? "" : result.error());
    } else {
        ASSERT_FALSE(result.has_value()) << c.what;
        EXPECT_NE(result.error().find(c.error), std::string::npos) << c.what << ": " << result.error();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CatalogReaderShape,
    ::testing::Values(
        ShapeCase{"unchanged", "{", "{", nullptr},
        ShapeCase{"white space around", R"({"schema")", " \t\r\n{\"schema\"", nullptr},
        ShapeCase{"members in another order", R"({"amount":29.0,"currency":"EUR"})",
                  R"({"currency":"EUR","amount":29.0})", nullptr},
        ShapeCase{"schema 2 reads", R"("schema":1)", R"("schema":2)", nullptr},
        ShapeCase{"schema 255", R"("schema":1)", R"("schema":255)", nullptr},
        ShapeCase{"schema 256", R"("schema":1)", R"("schema":256)", "256"},
        ShapeCase{"schema -1", R"("schema":1)", R"("schema":-1)", "-1"},
        ShapeCase{"schema 1.0", R"("schema":1)", R"("schema":1.0)", "1.0"},
        ShapeCase{"schema 1e0", R"("schema":1)", R"("schema":1e0)", "1e0"},
        ShapeCase{"schema as text", R"("schema":1)", R"("schema":"1")", "invalid type"},
        ShapeCase{"no schema", R"("schema":1,)", "", "missing field `schema`"},
        ShapeCase{"products not an array", R"("products":[)", R"("products":"x","spare":[)", "invalid type"},
        ShapeCase{"no tagline", R"("tagline":"Line.",)", "", "missing field `tagline`"},
        ShapeCase{"price null", R"({"amount":29.0,"currency":"EUR"})", "null", "struct CatalogPrice"},
        ShapeCase{"releaseNotesUrl a number", R"("releaseNotesUrl":"https://zelvoaudio.com/notes")",
                  R"("releaseNotesUrl":5)", "invalid type"},
        ShapeCase{"name null", R"("name":"SAMPLE")", R"("name":null)", "invalid type"},
        ShapeCase{"id spelled with a capital", R"("id":)", R"("Id":)", "missing field `id`"},
        ShapeCase{"name with a trailing blank", R"("name":)", R"("name ":)", "missing field `name`"},
        ShapeCase{"id twice", R"("id":"zelvo.sample",)", R"("id":"zelvo.sample","id":"zelvo.sample",)",
                  "duplicate field `id`"},
        ShapeCase{"platforms not an object", R"("platforms":{)", R"("platforms":[],"spare":{)", "invalid type"},
        ShapeCase{"release missing sha256", R"(,"sha256":)", R"(,"sha":)", "missing field `sha256`"},
        ShapeCase{"size 1000", R"("size":1000)", R"("size":1000)", nullptr},
        ShapeCase{"size at the top of u64", R"("size":1000)", R"("size":18446744073709551615)", nullptr},
        ShapeCase{"size above u64", R"("size":1000)", R"("size":18446744073709551616)", "18446744073709551616"},
        ShapeCase{"size 1000.0", R"("size":1000)", R"("size":1000.0)", "1000.0"},
        ShapeCase{"size -1", R"("size":1000)", R"("size":-1)", "-1"},
        ShapeCase{"size 1e3", R"("size":1000)", R"("size":1e3)", "1e3"},
        ShapeCase{"amount as integer", R"("amount":29.0)", R"("amount":29)", nullptr},
        ShapeCase{"amount with exponent", R"("amount":29.0)", R"("amount":2.9E1)", nullptr},
        ShapeCase{"amount too large", R"("amount":29.0)", R"("amount":1e400)", "out of range"},
        ShapeCase{"amount as text", R"("amount":29.0)", R"("amount":"29")", "invalid type"},
        ShapeCase{"extra members of any kind skipped", R"("tagline":)",
                  R"("r2Key":{"a":[1,null,true]},"note":null,"n":-1.5e3,"tagline":)", nullptr},
        ShapeCase{"byte-order mark", R"({"schema")", "\xEF\xBB\xBF{\"schema\"", "at line 1"},
        ShapeCase{"second value after the first", R"(}]})", R"(}]}{})", "trailing characters"},
        ShapeCase{"cut off", R"(}]})", R"(}])", "at line 1"},
        ShapeCase{"not JSON", R"({"schema":1,)", "schema", "at line 1"}));

TEST(CatalogReader, EmptyCatalogWithCrLfAfterIt) {
    const auto catalog = read_catalog("{\"schema\":1,\"products\":[]}\r\n");
    ASSERT_TRUE(catalog.has_value()) << catalog.error();
    EXPECT_EQ(catalog->schema, 1);
    EXPECT_TRUE(catalog->products.empty());
}

TEST(CatalogReader, ReadsEveryValueIntoItsField) {
    const Catalog original = sample_catalog({sample_product("zelvo.one"), sample_product("zelvo.two")});
    const auto catalog = read_catalog(serialize_catalog(original));
    ASSERT_TRUE(catalog.has_value()) << catalog.error();
    EXPECT_EQ(*catalog, original);
}

TEST(CatalogReader, RepeatedPlatformKeyKeepsTheLaterRelease) {
    const std::string earlier = serialize_platform_release(sample_release("Earlier.exe"));
    const auto catalog = read_catalog(replaced(base_text(), R"("platforms":{"windows-x64":)",
                                               R"("platforms":{"windows-x64":)" + earlier + R"(,"windows-x64":)"));
    ASSERT_TRUE(catalog.has_value()) << catalog.error();
    const auto& platforms = catalog->products.at(0).platforms;
    ASSERT_EQ(platforms.size(), 1u);
    EXPECT_EQ(platforms.at("windows-x64").filename, "Sample_1.0.0_Windows.exe");
}

TEST(CatalogReader, EmptyPlatformsGiveAnEmptyMap) {
    const auto catalog = read_catalog(replaced(base_text(), R"("platforms":{"windows-x64":)" +
                                                                 serialize_platform_release(sample_release()) + "}",
                                               R"("platforms":{})"));
    ASSERT_TRUE(catalog.has_value()) << catalog.error();
    EXPECT_TRUE(catalog->products.at(0).platforms.empty());
}

TEST(CatalogReader, FirstBadProductFailsTheWholeCatalogue) {
    const std::string good = serialize_catalog_product(sample_product());
    const auto catalog =
        read_catalog(R"({"schema":1,"products":[)" + good + "," + replaced(good, R"("tagline":"Line.",)", "") + "]}");
    ASSERT_FALSE(catalog.has_value());
    EXPECT_NE(catalog.error().find("tagline"), std::string::npos) << catalog.error();
}

TEST(CatalogReader, TinyAmountsReadAsTheNearestDouble) {
    for (const auto& [text, expected] : {std::pair{"5e-324", std::numeric_limits<double>::denorm_min()},
                                         std::pair{"1e-400", 0.0}, std::pair{"19.99", 19.99}}) {
        const auto catalog = read_catalog(replaced(base_text(), R"("amount":29.0)", std::string("\"amount\":") + text));
        ASSERT_TRUE(catalog.has_value()) << text << ": " << catalog.error();
        EXPECT_EQ(catalog->products.at(0).price.amount, expected) << text;
    }
}

TEST(CatalogWriter, WritesCompactJsonInDeclaredOrder) {
    CatalogProduct product = sample_product();
    product.platforms.clear();
    product.platforms.emplace("windows-x64", sample_release("W.exe"));
    product.platforms.emplace("macos-universal", sample_release("M.dmg"));
    const std::string release = R"({"version":"1.0.0","releaseDate":"2025-01-31","releaseSummary":"First release.",)"
                                R"("releaseNotesUrl":"https://zelvoaudio.com/notes","filename":"{}",)"
                                R"("contentType":"application/vnd.microsoft.portable-executable","size":1000,)"
                                R"("sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})";
    const std::string expected =
        R"({"schema":1,"products":[{"id":"zelvo.sample","name":"SAMPLE","category":"effect",)"
        R"("functionalType":"Delay","tagline":"Line.","shortDescription":"A delay.",)"
        R"("artworkUrl":"https://zelvoaudio.com/a.png","productPageUrl":"https://zelvoaudio.com/p",)"
        R"("purchaseUrl":"https://zelvoaudio.com/buy","price":{"amount":29.0,"currency":"EUR"},)"
        R"("visibility":"public","releaseChannel":"stable","version":"1.0.0",)"
        R"("releaseNotesUrl":"https://zelvoaudio.com/notes","platforms":{"macos-universal":)" +
        replaced(release, "{}", "M.dmg") + R"(,"windows-x64":)" + replaced(release, "{}", "W.exe") + "}}]}";
    EXPECT_EQ(serialize_catalog(sample_catalog({product})), expected);
    EXPECT_EQ(serialize_platform_release(product.platforms.at("macos-universal")), replaced(release, "{}", "M.dmg"));
    EXPECT_EQ(serialize_catalog(sample_catalog({})), R"({"schema":1,"products":[]})");
}

TEST(CatalogWriter, AmountsInShortestFormKeepingAFraction) {
    for (const auto& [amount, text] : {std::pair{29.0, "29.0"}, std::pair{4.5, "4.5"}, std::pair{0.0, "0.0"},
                                       std::pair{19.99, "19.99"}, std::pair{1e21, "1e21"}}) {
        const std::string written = serialize_catalog_price({.amount = amount, .currency = "EUR"});
        EXPECT_EQ(written, std::string(R"({"amount":)") + text + R"(,"currency":"EUR"})");
    }
    // 29 and 29.0 read alike and are written back alike.
    for (const char* input : {R"("amount":29)", R"("amount":29.0)"}) {
        const auto catalog = read_catalog(replaced(base_text(), R"("amount":29.0)", input));
        ASSERT_TRUE(catalog.has_value()) << catalog.error();
        EXPECT_NE(serialize_catalog(*catalog).find(R"("amount":29.0,)"), std::string::npos);
    }
}

TEST(CatalogWriter, EscapesOnlyWhatJsonRequires) {
    CatalogProduct product = sample_product();
    product.name = "say \"hi\"\\ a/b\nnext\ttab\b\f\r\x01\x1f caf\xC3\xA9 \x7f";
    const std::string written = serialize_catalog_product(product);
    EXPECT_NE(written.find(R"("name":"say \"hi\"\\ a/b\nnext\ttab\b\f\r\u0001\u001f caf)"
                           "\xC3\xA9 \x7f\""),
              std::string::npos)
        << written;
}

TEST(CatalogWriter, ReadAndWriteAgainDropsUnnamedMembersAndSortsPlatforms) {
    const std::string text =
        replaced(replaced(base_text(), R"("platforms":{)",
                          R"("platforms":{"windows-x64":)" + serialize_platform_release(sample_release("Old.exe")) +
                              R"(,"macos-universal":)" + serialize_platform_release(sample_release("M.dmg")) + ","),
                 R"("filename":"Sample_1.0.0_Windows.exe")",
                 R"("filename":"Sample_1.0.0_Windows.exe","r2Key":{"path":"products/x"})");
    const auto catalog = read_catalog(text);
    ASSERT_TRUE(catalog.has_value()) << catalog.error();
    const std::string written = serialize_catalog(*catalog);
    EXPECT_EQ(written.find("r2Key"), std::string::npos);
    EXPECT_EQ(written.find("Old.exe"), std::string::npos);
    EXPECT_LT(written.find("macos-universal"), written.find("windows-x64"));
    EXPECT_EQ(read_catalog(written).value(), *catalog);
}

}  // namespace
