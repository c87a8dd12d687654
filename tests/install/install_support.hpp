#pragma once
// The world of the install and uninstall tests: their own LOCALAPPDATA and
// COMMONPROGRAMFILES, the stand-in PowerShell first in PATH, the local
// service over TLS, stand-in installers, and a recorder of the events.
//
// Coroutines are started with what they use as parameters, never captures.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_client.hpp"
#include "app/app_state.hpp"
#include "base/async.hpp"
#include "base/json.hpp"
#include "catalog/catalog_format.hpp"
#include "fake_installer.hpp"
#include "fake_powershell.hpp"
#include "fake_service/fake_service.hpp"
#include "installer/operation_events.hpp"
#include "platform/fixtures.hpp"
#include "platform/platform.hpp"

namespace install_test {

namespace installer = zelvo_dock_lib::installer;
namespace catalog = zelvo_dock_lib::catalog;
namespace app = zelvo_dock_lib::app;
namespace api = zelvo_dock_lib::api;
namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempFolder;

// The folder whose "powershell.exe" carries out elevated removals and hands
// version reads to the detection tests' stand-in.
inline constexpr std::string_view powershell_dir = ZELVO_INSTALL_POWERSHELL_DIR;

// How tests steer it (fake_elevating_powershell.py): the log of its removal
// runs, and an exit code (with a message on standard error) that it ends with
// instead of running the script.
inline constexpr const char* elevation_log_variable = "ZELVO_FAKE_ELEVATION_LOG";
inline constexpr const char* elevation_exit_variable = "ZELVO_FAKE_ELEVATION_EXIT";
inline constexpr const char* elevation_stderr_variable = "ZELVO_FAKE_ELEVATION_STDERR";

template <class T>
T run(base::Runtime& runtime, base::Task<T> task) {
    return boost::asio::co_spawn(runtime.executor(), std::move(task), boost::asio::use_future).get();
}

template <class T>
std::future<T> start(base::Runtime& runtime, base::Task<T> task) {
    return boost::asio::co_spawn(runtime.executor(), std::move(task), boost::asio::use_future);
}

inline std::string sha256_hex(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        static constexpr std::string_view digits = "0123456789abcdef";
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 0x0F];
    }
    return hex;
}

inline void write_file(const std::string& path, std::string_view bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string read_file(const std::string& path) { return platform::read_file(path).value_or(""); }

inline std::vector<std::string> lines_of(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// One recorded "dock-operation" event; a progress written as null reads NaN.
struct Event {
    std::string name;
    std::string json;
    installer::OperationEvent payload;
};

class EventRecorder {
public:
    installer::EventSink sink() {
        return [this](std::string_view name, std::string json) { record(name, std::move(json)); };
    }

    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

    std::vector<std::string> phases() const {
        std::vector<std::string> result;
        for (const Event& e : events()) result.push_back(e.payload.phase);
        return result;
    }

    // The phases with every run of "downloading" written once as
    // "downloading+", joined with blanks.
    std::string phase_summary() const {
        std::string summary;
        std::string previous;
        for (const std::string& p : phases()) {
            if (p == "downloading" && previous == "downloading") continue;
            if (!summary.empty()) summary += ' ';
            summary += p == "downloading" ? "downloading+" : p;
            previous = p;
        }
        return summary;
    }

    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

    void wait_for_count(std::size_t count) const {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return events_.size() >= count; });
    }

private:
    void record(std::string_view name, std::string json) {
        Event event{std::string(name), json, {}};
        auto document = base::json::parse(json);
        if (document) {
            for (const base::json::Member& member : document->root().members()) {
                if (member.name == "progress" && member.value.kind == base::json::Kind::null) {
                    event.payload.progress = std::nan("");
                } else if (member.name == "progress") {
                    static_cast<void>(base::json::decode(*document, member.value, event.payload.progress));
                } else if (member.name == "productId") {
                    static_cast<void>(base::json::decode(*document, member.value, event.payload.product_id));
                } else if (member.name == "phase") {
                    static_cast<void>(base::json::decode(*document, member.value, event.payload.phase));
                } else if (member.name == "message") {
                    static_cast<void>(base::json::decode(*document, member.value, event.payload.message));
                }
            }
        }
        {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(event));
        }
        changed_.notify_all();
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Event> events_;
};

// A request as the service saw it.
struct SeenRequest {
    std::string method;
    std::string path;
    std::string host;
    std::vector<std::vector<std::string>> headers;  // [lower-case name, value]
    std::string body;

    static constexpr std::string_view json_name = "SeenRequest";
    static constexpr auto json_fields() {
        using base::json::field;
        return std::tuple{field("method", &SeenRequest::method), field("path", &SeenRequest::path),
                          field("host", &SeenRequest::host), field("headers", &SeenRequest::headers),
                          field("body", &SeenRequest::body)};
    }

    std::optional<std::string> header(std::string_view name) const {
        for (const auto& pair : headers) {
            if (pair.size() == 2 && pair[0] == name) return pair[1];
        }
        return std::nullopt;
    }
};

struct ServiceStats {
    std::vector<SeenRequest> requests;

    static constexpr std::string_view json_name = "ServiceStats";
    static constexpr auto json_fields() { return std::tuple{base::json::field("requests", &ServiceStats::requests)}; }
};

// A Windows release of a test catalogue, made from the installer's bytes.
struct TestProduct {
    std::string id;
    std::string name;
    std::string filename;
    std::string bytes;
    std::string version = "1.0.0";
    bool windows = true;
};

inline catalog::CatalogProduct catalog_product(const TestProduct& p) {
    catalog::CatalogProduct product;
    product.id = p.id;
    product.name = p.name;
    product.category = "effect";
    product.functional_type = "Effect";
    product.tagline = "A plug-in.";
    product.short_description = "A plug-in for tests.";
    product.artwork_url = "https://zelvoaudio.com/art.png";
    product.product_page_url = "https://zelvoaudio.com/p";
    product.purchase_url = "https://zelvoaudio.com/p/buy";
    product.price = {0.0, "EUR"};
    product.visibility = "public";
    product.release_channel = "stable";
    product.version = p.version;
    product.release_notes_url = "https://zelvoaudio.com/p/notes";
    catalog::PlatformRelease release{p.version, "2024-01-01", "A release.", "https://zelvoaudio.com/p/notes",
                                     p.filename, "application/vnd.microsoft.portable-executable",
                                     p.bytes.size(), sha256_hex(p.bytes)};
    product.platforms.emplace(p.windows ? "windows-x64" : "macos-universal", std::move(release));
    return product;
}

// The environment every operation test runs in. The service starts on the
// first call of state(); until then a test may choose its installers.
class OperationTest : public testing::Test {
protected:
    std::string local() const { return root_ / "local"; }
    std::string vst3() const { return root_ / "common/VST3"; }
    std::string downloads() const { return root_ / "local/Zelvo Audio/Dock/Downloads"; }
    std::string creative_data(std::string_view bundle) const { return root_ / ("local/Zelvo Audio/" + std::string(bundle)); }
    std::string installer_log() const { return root_ / "installer.log"; }
    std::string elevation_log() const { return root_ / "elevation.log"; }
    std::string files() const { return root_ / "files"; }

    // Serves these installers, offers them through the catalogue cache and
    // the service's catalogue alike, instead of the built-in products.
    void use_catalog(const std::vector<TestProduct>& products) {
        catalog::Catalog document{1, {}};
        for (const TestProduct& p : products) {
            document.products.push_back(catalog_product(p));
            write_file(platform::join_path(files(), p.filename), p.bytes);
            std::filesystem::permissions(platform::join_path(files(), p.filename), fs::perms::owner_all,
                                         fs::perm_options::add);
        }
        const std::string json = catalog::serialize_catalog(document);
        write_file(root_ / "local/Zelvo Audio/Dock/catalog-cache.json", json);
        write_file(root_ / "service-catalog.json", json);
        service_options_ = {.files_dir = files(), .catalog_file = root_ / "service-catalog.json", .unknown_ca = false};
        // The next operation meets a service that offers this catalogue.
        state_.reset();
        service_.reset();
    }

    void write_settings(std::string_view json) { write_file(root_ / "local/Zelvo Audio/Dock/settings.v2.json", json); }

    // Builds the shared state on a client of the service with these
    // behaviour items.
    app::AppState& state(std::string_view items = {}) {
        if (!service_) {
            auto started = fake_service::FakeService::start(service_options_);
            if (!started) throw std::runtime_error(started.error());
            service_.emplace(std::move(*started));
        }
        api::ClientOptions options;
        options.base_url = service_->base_url(items);
        auto client = api::build_api_client(options);
        if (!client) throw std::runtime_error(client.error());
        state_ = std::make_unique<app::AppState>(std::move(*client));
        items_ = items;
        return *state_;
    }

    // The context of an operation; the state is kept while the items stay
    // the same.
    installer::OperationContext context(std::string_view items = {}) {
        if (!state_ || items != items_) state(items);
        return {&runtime_, &state_->api_client, &state_->install_queue, recorder_.sink()};
    }

    // A client whose every request gives up after `timeout`.
    installer::OperationContext context_with_timeout(std::string_view items, std::chrono::milliseconds timeout) {
        state(items);
        api::ClientOptions options;
        options.base_url = service_->base_url(items);
        options.request_timeout = timeout;
        auto client = api::build_api_client(options);
        if (!client) throw std::runtime_error(client.error());
        state_ = std::make_unique<app::AppState>(std::move(*client));
        items_ = "timeout";
        return {&runtime_, &state_->api_client, &state_->install_queue, recorder_.sink()};
    }

    // The requests the service has seen.
    std::vector<SeenRequest> service_requests() {
        if (!service_) return {};
        auto stats = base::json::read<ServiceStats>(service_->control("stats").value_or(""));
        EXPECT_TRUE(stats) << stats.error();
        return stats ? stats->requests : std::vector<SeenRequest>{};
    }

    TempFolder root_;
    ScopedEnv local_{"LOCALAPPDATA", root_ / "local"};
    ScopedEnv common_{"COMMONPROGRAMFILES", root_ / "common"};
    ScopedEnv path_{"PATH", std::string(powershell_dir) + ":" + platform::get_env("PATH").value_or("")};
    ScopedEnv delegate_{"ZELVO_FAKE_POWERSHELL_DELEGATE",
                        std::string(zelvo_test::fake_powershell::bin_dir) + "/powershell.exe"};
    ScopedEnv version_log_{zelvo_test::fake_powershell::log_variable, std::nullopt};
    ScopedEnv version_exit_{zelvo_test::fake_powershell::exit_variable, std::nullopt};
    ScopedEnv elevation_log_{elevation_log_variable, root_ / "elevation.log"};
    ScopedEnv elevation_exit_{elevation_exit_variable, std::nullopt};
    ScopedEnv elevation_stderr_{elevation_stderr_variable, std::nullopt};
    ScopedEnv installer_log_{zelvo_test::fake_installer::log_variable, root_ / "installer.log"};
    ScopedEnv installer_fail_{zelvo_test::fake_installer::fail_variable, std::nullopt};

    fake_service::Options service_options_{.files_dir = std::string(zelvo_test::fake_installer::files_dir),
                                           .catalog_file = {}, .unknown_ca = false};
    std::optional<fake_service::FakeService> service_;
    std::unique_ptr<app::AppState> state_;
    std::string items_;
    EventRecorder recorder_;
    // Last, so that it stops before anything its tasks use goes away.
    base::Runtime runtime_;
};

}  // namespace install_test
