#pragma once
// Starts the local stand-in for the maker's service (fake_service.py) on a
// free loopback port for one test, and steers it. The service presents a
// certificate of the test CA, which test builds of the client trust.
//
//   auto service = fake_service::FakeService::start({.files_dir = dir});
//   auto client = api::build_api_client({.base_url = service->base_url()});
//   // a request that meets a 503 with this body:
//   service->base_url("status=503,body=" + fake_service::encode("{}"));
//
// The behaviour items for base_url() are listed at the top of fake_service.py.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace fake_service {

struct Options {
    std::string files_dir;     // installers to serve; the catalogue is made from them
    std::string catalog_file;  // a catalogue to serve as it is instead
    bool unknown_ca = false;   // present a certificate of a CA the client does not trust
};

class FakeService {
public:
    static base::Result<FakeService> start(Options options = {});

    FakeService(FakeService&&) noexcept;
    FakeService& operator=(FakeService&&) noexcept;
    ~FakeService();  // stops the service

    std::uint16_t port() const;

    // "https://<host>:<port>/v1", or with behaviour items
    // "https://<host>:<port>/t/<items>/v1".
    std::string base_url(std::string_view items = {}, std::string_view host = "127.0.0.1") const;

    // Sends one control command and gives its one-line JSON answer.
    base::Result<std::string> control(std::string_view command);

    struct Process;

private:
    explicit FakeService(std::unique_ptr<Process> process);
    std::unique_ptr<Process> process_;
};

// Bytes in the form the behaviour items take them (base64url, no padding).
std::string encode(std::string_view bytes);

// The byte at `index` of the service's /blob/<n> bodies.
constexpr char blob_byte(std::uint64_t index) {
    const std::uint64_t i = index % 65536;
    return static_cast<char>((i * 7 + (i >> 8)) & 0xFF);
}

}  // namespace fake_service
