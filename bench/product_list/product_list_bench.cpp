// get_products as the interface calls it while the service is unreachable:
// the request is refused at once, so a call is the built-in catalogue's
// parse, the cache read and the detection of every product.
//
// Arguments: the number of products in the cache, and whether the five
// products that have a Windows bundle are installed. Only those five can ever
// be detected, so with 50 or 500 products at most five PowerShell runs are
// made; the rest cost no file-system query at all.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "catalog/catalog.hpp"
#include "fake_powershell.hpp"
#include "installer/detection.hpp"
#include "installer/product_list.hpp"
#include "platform/platform.hpp"

namespace api = zelvo_dock_lib::api;
namespace catalog = zelvo_dock_lib::catalog;
namespace installer = zelvo_dock_lib::installer;
namespace fs = std::filesystem;

namespace {

void write_bytes(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A cache of `count` products: the five built-in ones, then copies of the
// first under identifiers that have no bundle.
std::string cache_of(std::size_t count) {
    catalog::Catalog cache = catalog::parse_catalog(catalog::BUILTIN_CATALOG).value();
    const catalog::CatalogProduct model = cache.products.front();
    cache.products.resize(std::min(count, cache.products.size()));
    for (std::size_t i = cache.products.size(); i < count; ++i) {
        catalog::CatalogProduct copy = model;
        char id[48];
        std::snprintf(id, sizeof id, "zelvo.bench-%03zu", i);
        copy.id = id;
        cache.products.push_back(std::move(copy));
    }
    return catalog::serialize_catalog(cache);
}

// Program folders of their own under a temporary folder, for the process.
class Environment {
public:
    Environment() {
        std::string pattern = (fs::temp_directory_path() / "zelvo-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        root_ = pattern;
        ::setenv("LOCALAPPDATA", (root_ / "local").c_str(), 1);
        ::setenv("APPDATA", (root_ / "roaming").c_str(), 1);
        ::setenv("COMMONPROGRAMFILES", (root_ / "common").c_str(), 1);
        const std::string path = std::string(zelvo_test::fake_powershell::bin_dir) + ":" +
                                 platform::get_env("PATH").value_or("");
        ::setenv("PATH", path.c_str(), 1);
    }
    ~Environment() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    void prepare(std::size_t products, bool installed) const {
        write_bytes(root_ / "local/Zelvo Audio/Dock/catalog-cache.json", cache_of(products));
        fs::remove_all(root_ / "common");
        if (!installed) return;
        const std::string vst3 = (root_ / "common/VST3").string();
        for (const char* id : {"zelvo.oblena", "zelvo.tavrin", "zelvo.quorve", "zelvo.hespel", "zelvo.ulmari"}) {
            for (const std::string& name : installer::windows_bundle_names(id)) {
                write_bytes(installer::inner_binary_path(vst3, name),
                            std::string(zelvo_test::fake_powershell::version_marker) + "0.1.0\n");
            }
        }
    }

private:
    fs::path root_;
};

void BM_GetProductsServiceRefusing(benchmark::State& state) {
    static const Environment environment;
    const auto products = static_cast<std::size_t>(state.range(0));
    const bool installed = state.range(1) != 0;
    environment.prepare(products, installed);

    api::ClientOptions options;
    options.base_url = "https://127.0.0.1:1/v1";
    const api::ApiClient client = api::build_api_client(options).value();
    base::Runtime runtime(2);

    for (auto _ : state) {
        auto views =
            boost::asio::co_spawn(runtime.executor(), installer::get_products(client), boost::asio::use_future).get();
        if (!views || views->size() != products) {
            state.SkipWithError("get_products did not list the cache");
            break;
        }
        benchmark::DoNotOptimize(views);
    }
    state.SetComplexityN(state.range(0));
    state.counters["products"] = static_cast<double>(products);
}

BENCHMARK(BM_GetProductsServiceRefusing)
    ->ArgNames({"products", "installed"})
    ->ArgsProduct({{5, 50, 500}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
