#include "installer/product_list.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "catalog/catalog.hpp"
#include "catalog/catalog_samples.hpp"
#include "fake_powershell.hpp"
#include "fake_service/fake_service.hpp"
#include "installer/detection.hpp"
#include "platform/fixtures.hpp"
#include "platform/platform.hpp"

namespace api = zelvo_dock_lib::api;
namespace installer = zelvo_dock_lib::installer;
using catalog_test::sample_catalog;
using catalog_test::sample_product;
using test_support::ScopedEnv;
using test_support::TempFolder;
using zelvo_dock_lib::catalog::Catalog;
using zelvo_dock_lib::catalog::ProductView;

namespace {

const std::vector<std::string> builtin_ids{"zelvo.hespel", "zelvo.oblena", "zelvo.quorve", "zelvo.tavrin",
                                           "zelvo.ulmari"};
const std::string refusing_service = "https://127.0.0.1:1/v1";

void write_bytes(const std::string& path, std::string_view bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::vector<std::string> ids_of(const std::vector<ProductView>& views) {
    std::vector<std::string> ids;
    for (const ProductView& view : views) ids.push_back(view.id);
    return ids;
}

// One stand-in service for the whole suite; each test has its own program
// folders, VST3 folder and runtime.
class ProductList : public testing::Test {
protected:
    static void SetUpTestSuite() {
        auto started = fake_service::FakeService::start();
        ASSERT_TRUE(started) << started.error();
        service_ = new fake_service::FakeService(std::move(*started));
    }
    static void TearDownTestSuite() {
        delete service_;
        service_ = nullptr;
    }

    // The service's address with the catalogue request answered as given.
    static std::string answering(std::string_view body, int status = 200) {
        return service_->base_url("catalog.status=" + std::to_string(status) +
                                  ",catalog.body=" + fake_service::encode(body));
    }

    static api::ApiClient client_for(const std::string& base_url) {
        api::ClientOptions options;
        options.base_url = base_url;
        auto client = api::build_api_client(options);
        EXPECT_TRUE(client) << client.error();
        return client.value_or(api::ApiClient{});
    }

    base::Result<std::vector<ProductView>> list(const api::ApiClient& client) {
        return boost::asio::co_spawn(runtime_.executor(), installer::get_products(client), boost::asio::use_future)
            .get();
    }
    base::Result<std::vector<ProductView>> list(const std::string& base_url) { return list(client_for(base_url)); }

    std::string cache_file() const { return root_ / "local/Zelvo Audio/Dock/catalog-cache.json"; }
    std::optional<std::string> cached() const {
        auto bytes = platform::read_file(cache_file());
        return bytes ? std::optional(*bytes) : std::nullopt;
    }

    void install(std::string_view bundle, std::string_view version) const {
        write_bytes(installer::inner_binary_path(root_ / "common/VST3", bundle),
                    std::string(zelvo_test::fake_powershell::version_marker) + std::string(version) + "\n");
    }

    static fake_service::FakeService* service_;
    TempFolder root_;
    ScopedEnv local_{"LOCALAPPDATA", root_ / "local"};
    ScopedEnv roaming_{"APPDATA", root_ / "roaming"};
    ScopedEnv common_{"COMMONPROGRAMFILES", root_ / "common"};
    ScopedEnv path_{"PATH", std::string(zelvo_test::fake_powershell::bin_dir) + ":" +
                                platform::get_env("PATH").value_or("")};
    ScopedEnv log_{zelvo_test::fake_powershell::log_variable, std::nullopt};
    base::Runtime runtime_{2};
};

fake_service::FakeService* ProductList::service_ = nullptr;

TEST_F(ProductList, FetchedCatalogueIsCachedAndListedAsSentEvenWhenItBreaksTheRules) {
    Catalog sent = sample_catalog({sample_product("zelvo.zz"), sample_product("Not_A_Valid_Id")});
    sent.schema = 2;
    sent.products[0].category = "Effect";
    const std::string body = zelvo_dock_lib::catalog::serialize_catalog(sent);

    const auto views = list(answering(body));
    ASSERT_TRUE(views) << views.error();
    EXPECT_EQ(ids_of(*views), (std::vector<std::string>{"Not_A_Valid_Id", "zelvo.zz"}));
    EXPECT_EQ(views->at(1).category, "Effect");
    EXPECT_EQ(cached(), body);
}

TEST_F(ProductList, FetchedCatalogueKeepsTheLaterOfTwoProductsWithOneId) {
    Catalog sent = sample_catalog({sample_product("zelvo.b"), sample_product("zelvo.a"), sample_product("zelvo.b")});
    sent.products[2].name = "LATER";
    const auto views = list(answering(zelvo_dock_lib::catalog::serialize_catalog(sent)));
    ASSERT_TRUE(views) << views.error();
    EXPECT_EQ(ids_of(*views), (std::vector<std::string>{"zelvo.a", "zelvo.b"}));
    EXPECT_EQ(views->at(1).name, "LATER");
}

TEST_F(ProductList, EmptyFetchedCatalogueListsNothing) {
    const auto views = list(answering(R"({"schema":1,"products":[]})"));
    ASSERT_TRUE(views) << views.error();
    EXPECT_TRUE(views->empty());
    EXPECT_EQ(zelvo_dock_lib::catalog::serialize_product_views(*views), "[]");
}

// Every failed request falls back alike: to a valid cache, else to the
// built-in copy. A cache that breaks a rule counts as none.
TEST_F(ProductList, FailedRequestFallsBackToTheCacheThenTheBuiltInCopy) {
    struct Case {
        std::string name;
        std::string base_url;
    };
    const std::vector<Case> failures{
        {"service unavailable", answering(R"({"error":{"code":"down","message":"Down."}})", 503)},
        {"no service", refusing_service},
        {"reply is not a catalogue", answering(R"({"schema":1})")},
        {"cut-off body", service_->base_url("catalog.drop=10")},
    };
    const std::string valid_cache =
        zelvo_dock_lib::catalog::serialize_catalog(sample_catalog({sample_product("zelvo.cached")}));
    const std::string broken_cache = zelvo_dock_lib::catalog::serialize_catalog(
        Catalog{.schema = 2, .products = {sample_product("zelvo.cached")}});

    for (const Case& failure : failures) {
        SCOPED_TRACE(failure.name);
        std::filesystem::remove_all(root_ / "local");
        const api::ApiClient client = client_for(failure.base_url);
        auto views = list(client);
        ASSERT_TRUE(views) << views.error();
        EXPECT_EQ(ids_of(*views), builtin_ids) << "no cache";
        EXPECT_FALSE(cached()) << "a failed request writes no cache";

        write_bytes(cache_file(), valid_cache);
        views = list(client);
        ASSERT_TRUE(views) << views.error();
        EXPECT_EQ(ids_of(*views), std::vector<std::string>{"zelvo.cached"}) << "valid cache";

        write_bytes(cache_file(), broken_cache);
        views = list(client);
        ASSERT_TRUE(views) << views.error();
        EXPECT_EQ(ids_of(*views), builtin_ids) << "cache breaking a rule";
        EXPECT_EQ(cached(), broken_cache);
    }
}

TEST_F(ProductList, WithoutLocalAppDataOnlyAFetchedCatalogueFails) {
    ScopedEnv no_local("LOCALAPPDATA", std::nullopt);
    const auto fetched = list(answering(zelvo_dock_lib::catalog::serialize_catalog(sample_catalog({sample_product()}))));
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error(), "The local application data directory is unavailable.");

    const auto unreachable = list(refusing_service);
    ASSERT_TRUE(unreachable) << unreachable.error();
    EXPECT_EQ(ids_of(*unreachable), builtin_ids);
}

TEST_F(ProductList, CacheThatCannotBeWrittenFailsTheCommand) {
    // A folder where the cache file should be makes the final move fail.
    std::filesystem::create_directories(cache_file());
    const auto views = list(answering(zelvo_dock_lib::catalog::serialize_catalog(sample_catalog({sample_product()}))));
    ASSERT_FALSE(views);
    EXPECT_TRUE(views.error().starts_with("Could not replace " + cache_file() + ": ")) << views.error();
}

// The built-in list with what is found on disk, in the folder the settings
// file names.
TEST_F(ProductList, ViewsFollowDetectionInTheFolderOfTheSettings) {
    install("Oblena", "1.3.2.0");
    install("ULMARI", "0.1.0");
    std::filesystem::create_directories(root_ / "common/VST3/Hespel.vst3");

    auto views = list(refusing_service);
    ASSERT_TRUE(views) << views.error();
    ASSERT_EQ(ids_of(*views), builtin_ids);
    struct Expected {
        std::string state;
        std::string version;
        std::optional<std::string> available_version;
    };
    const std::vector<Expected> expected{
        {"update", "", "0.1.0"},               // hespel: a bundle whose version reads empty
        {"installed", "1.3.2", std::nullopt},  // oblena
        {"available", "0.3.1", std::nullopt},  // quorve
        {"available", "0.3.1", std::nullopt},  // tavrin
        {"update", "0.1.0", "0.1.1"},          // ulmari
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(builtin_ids[i]);
        EXPECT_EQ(views->at(i).state, expected[i].state);
        EXPECT_EQ(views->at(i).version, expected[i].version);
        EXPECT_EQ(views->at(i).available_version, expected[i].available_version);
    }

    const std::string custom = root_ / "custom";
    write_bytes(root_ / "local/Zelvo Audio/Dock/settings.v2.json",
                R"({"schema":3,"customVst3Enabled":true,"customVst3Directory":" )" + custom + R"( "})");
    write_bytes(installer::inner_binary_path(custom, "Tavrin"),
                std::string(zelvo_test::fake_powershell::version_marker) + "0.3.1\n");
    views = list(refusing_service);
    ASSERT_TRUE(views) << views.error();
    for (const ProductView& view : *views) {
        EXPECT_EQ(view.state, view.id == "zelvo.tavrin" ? "installed" : "available") << view.id;
    }
}

}  // namespace
