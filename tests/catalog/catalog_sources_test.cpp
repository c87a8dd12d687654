#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <array>
#include <cstdio>

#include "catalog/catalog.hpp"
#include "catalog/catalog_samples.hpp"
#include "fake_installer.hpp"
#include "platform/fixtures.hpp"
#include "platform/platform.hpp"

namespace {

using namespace catalog_test;
using test_support::ScopedEnv;
using test_support::TempFolder;

std::string sha256_hex(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr), 1);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

std::vector<std::string> ids_of(const std::vector<CatalogProduct>& products) {
    std::vector<std::string> ids;
    for (const auto& p : products) ids.push_back(p.id);
    return ids;
}

const std::vector<std::string> builtin_ids_in_order{"zelvo.hespel", "zelvo.oblena", "zelvo.quorve", "zelvo.tavrin",
                                                    "zelvo.ulmari"};

TEST(BuiltinCatalog, PassesTheRulesWithTheFiveProducts) {
    const auto catalog = parse_catalog(BUILTIN_CATALOG);
    ASSERT_TRUE(catalog.has_value()) << catalog.error();
    struct Row {
        const char *id, *name, *visibility, *channel, *version;
        double amount;
        const char *windows, *macos;
    };
    const Row rows[] = {
        {"zelvo.oblena", "OBLENA", "public", "stable", "1.3.2", 29, "Oblena_1.3.2_Windows.exe", "Oblena_1.3.2_macOS.dmg"},
        {"zelvo.tavrin", "TAVRIN", "private", "beta", "0.3.1", 0, "Tavrin_0.3.1_Windows.exe", "Tavrin_0.3.1_macOS.dmg"},
        {"zelvo.quorve", "QUORVE", "private", "beta", "0.3.1", 0, "QUORVE_0.3.1_Windows.exe", "QUORVE_0.3.1_macOS.dmg"},
        {"zelvo.hespel", "HESPEL", "private", "beta", "0.1.0", 0, "Hespel_0.1.0_Windows.exe", "Hespel_0.1.0_macOS.dmg"},
        {"zelvo.ulmari", "ULMARI", "private", "beta", "0.1.1", 0, "Ulmari_0.1.1_Windows.exe", "Ulmari_0.1.1_macOS.dmg"},
    };
    ASSERT_EQ(catalog->products.size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        const CatalogProduct& p = catalog->products[i];
        EXPECT_EQ(p.id, row.id);
        EXPECT_EQ(p.name, row.name);
        EXPECT_EQ(p.category, "effect");
        EXPECT_EQ(p.visibility, row.visibility);
        EXPECT_EQ(p.release_channel, row.channel);
        EXPECT_EQ(p.version, row.version);
        EXPECT_EQ(p.price.amount, row.amount);
        EXPECT_EQ(p.price.currency, "EUR");
        ASSERT_EQ(p.platforms.size(), 2u) << p.id;
        const auto& windows = p.platforms.at("windows-x64");
        const auto& macos = p.platforms.at("macos-universal");
        EXPECT_EQ(windows.filename, row.windows);
        EXPECT_EQ(windows.content_type, "application/vnd.microsoft.portable-executable");
        EXPECT_EQ(macos.filename, row.macos);
        EXPECT_EQ(macos.content_type, "application/x-apple-diskimage");
        for (const auto& [key, release] : p.platforms) {
            EXPECT_EQ(release.version, p.version) << p.id << " " << key;
            const std::string storage = "\"r2Key\": \"products/" + p.id + "/" + p.version + "/" + release.filename + "\"";
            EXPECT_NE(BUILTIN_CATALOG.find(storage), std::string_view::npos) << storage;
        }
    }
}

TEST(BuiltinCatalog, IsIndentedWithCrLfLineEnds) {
    ASSERT_TRUE(BUILTIN_CATALOG.starts_with("{\r\n  \"schema\": 1,\r\n"));
    for (std::size_t at = BUILTIN_CATALOG.find('\n'); at != std::string_view::npos;
         at = BUILTIN_CATALOG.find('\n', at + 1)) {
        ASSERT_GT(at, 0u);
        ASSERT_EQ(BUILTIN_CATALOG[at - 1], '\r') << "bare line feed at byte " << at;
    }
}

TEST(BuiltinCatalog, SizesAndDigestsAreThoseOfTheStandInInstallers) {
    const auto catalog = parse_catalog(BUILTIN_CATALOG);
    ASSERT_TRUE(catalog.has_value()) << catalog.error();
    for (const CatalogProduct& product : catalog->products) {
        for (const auto& [key, release] : product.platforms) {
            const std::string path =
                platform::join_path(zelvo_test::fake_installer::files_dir, release.filename);
            const auto bytes = platform::read_file(path);
            ASSERT_TRUE(bytes.has_value()) << path << ": " << bytes.error().text();
            EXPECT_EQ(release.size, bytes->size()) << release.filename;
            EXPECT_EQ(release.sha256, sha256_hex(*bytes)) << release.filename;
        }
    }
}

// A private LOCALAPPDATA for each test.
class CatalogCache : public ::testing::Test {
protected:
    std::string cache_file() const {
        return platform::join_path(platform::join_path(platform::join_path(root.path(), "Zelvo Audio"), "Dock"),
                                   "catalog-cache.json");
    }
    void put_cache(std::string_view bytes) const {
        ASSERT_TRUE(platform::create_directories(platform::parent_path(cache_file()).value()).has_value());
        auto file = platform::File::create_truncate(cache_file());
        ASSERT_TRUE(file.has_value());
        ASSERT_TRUE(file->write_all(bytes).has_value());
    }

    TempFolder root;
    ScopedEnv local_app_data{"LOCALAPPDATA", root.path()};
};

TEST_F(CatalogCache, WritesCompactJsonThatReadsBack) {
    CatalogProduct product = sample_product("zelvo.zeta");
    product.platforms.emplace("macos-universal", sample_release("Z.dmg"));
    const Catalog catalog = sample_catalog({product, sample_product("zelvo.alpha")});
    ASSERT_TRUE(write_catalog_cache(catalog).has_value());
    EXPECT_EQ(platform::read_file(cache_file()).value(), serialize_catalog(catalog));
    EXPECT_EQ(read_catalog_cache(), catalog);
}

TEST_F(CatalogCache, ReadGivesNoneForMissingOrRuleBreakingFiles) {
    EXPECT_EQ(read_catalog_cache(), std::nullopt);
    CatalogProduct blank = sample_product();
    blank.short_description = " ";
    for (const std::string& bytes : {std::string(), std::string("{\"schema\":1,"), std::string("\xEF\xBB\xBF{}"),
                                     replaced(serialize_catalog(sample_catalog({})), ":1", ":2"),
                                     serialize_catalog(sample_catalog({blank}))}) {
        put_cache(bytes);
        EXPECT_EQ(read_catalog_cache(), std::nullopt) << bytes;
    }
    put_cache("\r\n{\"schema\":1,\"products\":[]} ");
    EXPECT_EQ(read_catalog_cache(), sample_catalog({}));
}

TEST_F(CatalogCache, WriteErrorsArePassedOn) {
    // A file where the program's folder should be.
    put_cache("");
    const std::string dock = platform::parent_path(cache_file()).value();
    ASSERT_TRUE(platform::remove_tree(dock).has_value());
    ASSERT_TRUE(platform::File::create_truncate(dock).has_value());
    const auto status = write_catalog_cache(sample_catalog({}));
    ASSERT_FALSE(status.has_value());
    EXPECT_TRUE(status.error().starts_with("Could not create " + dock + ": ")) << status.error();
}

TEST_F(CatalogCache, InstallCatalogIsTheBuiltInOneWithoutAValidCache) {
    for (const char* cache : {static_cast<const char*>(nullptr), "not json", "{\"schema\":2,\"products\":[]}"}) {
        if (cache != nullptr) put_cache(cache);
        const auto catalog = load_install_catalog();
        ASSERT_TRUE(catalog.has_value()) << catalog.error();
        EXPECT_EQ(catalog->schema, 1);
        EXPECT_EQ(ids_of(catalog->products), builtin_ids_in_order) << (cache ? cache : "no cache");
    }
}

TEST_F(CatalogCache, InstallCatalogTakesOnlyTheValidCachesProducts) {
    CatalogProduct first = sample_product("zelvo.oblena");
    first.version = "9.0.0";
    CatalogProduct later = first;
    later.version = "9.0.1";
    ASSERT_TRUE(write_catalog_cache(sample_catalog({sample_product("zelvo.zeta"), first, later})).has_value());
    const auto catalog = load_install_catalog();
    ASSERT_TRUE(catalog.has_value()) << catalog.error();
    EXPECT_EQ(ids_of(catalog->products), (std::vector<std::string>{"zelvo.oblena", "zelvo.zeta"}));
    EXPECT_EQ(catalog->products.at(0).version, "9.0.1");

    // An empty but valid cache is used as it is.
    ASSERT_TRUE(write_catalog_cache(sample_catalog({})).has_value());
    EXPECT_TRUE(load_install_catalog().value().products.empty());
}

TEST(CatalogCacheWithoutLocalAppData, FallsBackAndCannotWrite) {
    ScopedEnv unset{"LOCALAPPDATA", std::nullopt};
    EXPECT_EQ(read_catalog_cache(), std::nullopt);
    const auto catalog = load_install_catalog();
    ASSERT_TRUE(catalog.has_value()) << catalog.error();
    EXPECT_EQ(ids_of(catalog->products), builtin_ids_in_order);
    const auto status = write_catalog_cache(sample_catalog({}));
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error(), "The local application data directory is unavailable.");
}

}  // namespace
