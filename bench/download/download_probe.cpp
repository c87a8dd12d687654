// Downloads and verifies one installer from the service the way an install
// does, then prints the wall time. Its memory is measured from outside
// (peak_rss), like that of the programs it is compared with.
// Built as download_probe_nohash, the installer is not hashed, so the
// digest check fails by design and counts as the end of the download.
//
//   download_probe <base url> <product id> <file name> <size> <sha256>
//
// The installer goes into the Downloads folder below LOCALAPPDATA.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <string>

#include "api/api_client.hpp"
#include "app/app_state.hpp"
#include "base/async.hpp"
#include "installer/download.hpp"

namespace installer = zelvo_dock_lib::installer;
namespace api = zelvo_dock_lib::api;

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: download_probe <base url> <product id> <file name> <size> <sha256>\n");
        return 2;
    }
    api::ClientOptions options;
    options.base_url = argv[1];
    // Large installers take longer than the program's whole-request limit
    // on a slow machine; the benchmark measures speed, not that limit.
    options.request_timeout = std::chrono::minutes(10);
    auto client = api::build_api_client(options);
    if (!client) {
        std::fprintf(stderr, "%s\n", client.error().c_str());
        return 1;
    }
    zelvo_dock_lib::app::AppState state(std::move(*client));
    base::Runtime runtime;

    zelvo_dock_lib::catalog::CatalogProduct product;
    product.id = argv[2];
    zelvo_dock_lib::catalog::PlatformRelease release;
    release.filename = argv[3];
    release.size = std::stoull(argv[4]);
    release.sha256 = argv[5];

    std::size_t events = 0;
    installer::OperationContext context{&runtime, &state.api_client, &state.install_queue, [&events](std::string_view, std::string) { ++events; }};
    const auto started = std::chrono::steady_clock::now();
    auto result = boost::asio::co_spawn(runtime.executor(),
                                        installer::download_verified_installer(context, product, release),
                                        boost::asio::use_future)
                      .get();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
#if defined(ZELVO_PROBE_HASH_SKIPPED)
    constexpr bool hash_skipped = true;
#else
    constexpr bool hash_skipped = false;
#endif
    if (!result && !(hash_skipped && result.error() == installer::digest_mismatch_text)) {
        std::fprintf(stderr, "%s\n", result.error().c_str());
        return 1;
    }
    std::printf("seconds %.6f\nevents %zu\n", elapsed.count(), events);
    return 0;
}
