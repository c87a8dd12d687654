// The shared HTTPS client and the service requests, against the local fake
// service over TLS.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/api_client.hpp"
#include "api/service.hpp"
#include "fake_service/fake_service.hpp"
#include "platform/fixtures.hpp"
#include "zelvo/build_config.hpp"

namespace {

namespace api = zelvo_dock_lib::api;
using namespace std::chrono_literals;
using base::Task;
using fake_service::encode;
using fake_service::FakeService;

constexpr std::string_view unreachable = "The Zelvo service could not be reached: ";
constexpr std::string_view incomplete = "Zelvo Audio returned an incomplete response: ";
constexpr std::string_view invalid = "Zelvo Audio returned an invalid response: ";
const std::string rate_limited = "rate_limited: Please wait a few seconds before trying again.";
const std::string general = "service_error: The Zelvo service could not complete this request. Please try again.";
const std::string envelope = R"({"error":{"code":"maintenance","message":"Back soon."}})";
// The whole-request time-out of the cases that run into it: short, yet long
// enough for connecting and the head to arrive well within it on a busy
// machine. A head later than `late` never arrives in time.
constexpr auto short_timeout = 8s;
const std::string late = "late=30000";
const std::string trickle = "trickle=500";  // 100 bytes take 50 s

const std::string installer_name = "Oblena_1.3.2_Windows.exe";
const std::string installer_path = "/downloads/zelvo.oblena/" + installer_name;
const std::string installer_bytes = std::string(3000, 'i') + "end";

// The body the program posts to authorise a download.
struct AuthorisationRequest {
    std::string platform = "windows-x64";
    std::string product = "zelvo.oblena";
    std::uint8_t schema = 1;

    static constexpr std::string_view json_name = "AuthorisationRequest";
    static constexpr auto json_fields() {
        return std::tuple{base::json::field("platform", &AuthorisationRequest::platform),
                          base::json::field("product", &AuthorisationRequest::product),
                          base::json::field("schema", &AuthorisationRequest::schema)};
    }
};

// Enough of the catalogue's shape to see that it arrived.
struct CatalogShape {
    std::uint8_t schema = 0;
    std::vector<base::json::RawValue> products;

    static constexpr std::string_view json_name = "Catalog";
    static constexpr auto json_fields() {
        return std::tuple{base::json::field("schema", &CatalogShape::schema),
                          base::json::field("products", &CatalogShape::products)};
    }
};

template <class Case>
std::string case_name(const testing::TestParamInfo<Case>& tested) {
    return tested.param.name;
}

// Failures show a case by its name.
template <class Case>
    requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

std::string item(std::string_view name, std::string_view bytes) { return std::string(name) + "=" + encode(bytes); }

// A loopback port that refuses connections (nothing listens) or, when
// `listening`, accepts them at the system's level and never answers.
class LoopbackPort {
public:
    explicit LoopbackPort(bool listening = false) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        if (listening) ::listen(fd_, 8);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~LoopbackPort() { ::close(fd_); }
    std::uint16_t port() const { return port_; }
    // Whether anyone has connected to a listening port.
    bool contacted() const {
        pollfd waiting{fd_, POLLIN, 0};
        return ::poll(&waiting, 1, 0) > 0;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};
using ClosedPort = LoopbackPort;

class ApiClientTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                                 "no_proxy", "NO_PROXY"}) {
            ::unsetenv(name);
        }
        char pattern[] = "/tmp/zelvo-api-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        files_dir_ = pattern;
        std::ofstream(files_dir_ / installer_name, std::ios::binary) << installer_bytes;
        fake_service::Options options;
        options.files_dir = files_dir_.string();
        auto started = FakeService::start(options);
        ASSERT_TRUE(started) << started.error();
        service_ = new FakeService(std::move(*started));
    }

    static void TearDownTestSuite() {
        delete service_;
        service_ = nullptr;
        std::filesystem::remove_all(files_dir_);
    }

    void SetUp() override { ASSERT_NE(service_, nullptr); }

    FakeService& service() { return *service_; }

    api::ApiClient client(std::string base_url, std::chrono::milliseconds timeout = 30s) {
        api::ClientOptions options;
        options.base_url = std::move(base_url);
        options.request_timeout = timeout;
        auto built = api::build_api_client(std::move(options));
        EXPECT_TRUE(built) << built.error();
        return built ? *built : api::ApiClient{};
    }

    // Runs a task on the runtime and waits for its result.
    template <class T>
    T run(Task<T> task) {
        std::optional<T> result;
        auto keep = [](Task<T> inner, std::optional<T>& out) -> Task<void> { out.emplace(co_await std::move(inner)); };
        boost::asio::co_spawn(runtime_.executor(), keep(std::move(task), result), boost::asio::use_future).get();
        return std::move(*result);
    }

    boost::json::object stats() {
        auto answer = service().control("stats");
        EXPECT_TRUE(answer) << answer.error();
        return answer ? boost::json::parse(*answer).as_object() : boost::json::object{};
    }

    boost::json::object last_request() {
        auto requests = stats().at("requests").as_array();
        return requests.empty() ? boost::json::object{} : requests.back().as_object();
    }

    base::Runtime runtime_{2, 1};
    static inline std::filesystem::path files_dir_;
    static inline FakeService* service_ = nullptr;
};

// The header's value, or nothing when the request did not carry it.
std::optional<std::string> header(const boost::json::object& request, std::string_view name) {
    for (const auto& pair : request.at("headers").as_array()) {
        if (pair.as_array()[0].as_string() == name) return std::string(pair.as_array()[1].as_string());
    }
    return std::nullopt;
}

std::string outcome(const base::Result<api::DownloadAuthorisation>& result) {
    return result ? "path=" + result->download_path : result.error();
}

// ---------------------------------------------------------------- JSON requests

struct JsonCase {
    const char* name;
    std::string items;  // the fake service's behaviour
    std::string text;   // the whole outcome, or its beginning when `prefix`
    bool prefix = false;
    std::chrono::milliseconds timeout = 30s;
};

class PostJson : public ApiClientTest, public testing::WithParamInterface<JsonCase> {};

TEST_P(PostJson, GivesTheRecordOrOneText) {
    const JsonCase& c = GetParam();
    auto reply = run(api::post_json<api::DownloadAuthorisation>(client(service().base_url(c.items), c.timeout),
                                                                "/downloads/authorise", AuthorisationRequest{}));
    if (c.prefix) {
        EXPECT_TRUE(outcome(reply).starts_with(c.text)) << outcome(reply);
        EXPECT_GT(outcome(reply).size(), c.text.size()) << "the description is missing";
    } else {
        EXPECT_EQ(outcome(reply), c.text);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Replies, PostJson,
    testing::Values(
        JsonCase{"Authorised", "", "path=" + installer_path},
        JsonCase{"RateLimitedWithEnvelope", "status=429," + item("body", envelope), rate_limited},
        JsonCase{"EnvelopeWithLineFeed", "status=500," + item("body", envelope + "\n"), "maintenance: Back soon."},
        JsonCase{"EnvelopeWithExtraKeys", "status=500," + item("body", R"({"error":{"code":"a","x":1,"message":"b"},"id":[]})"),
                 "a: b"},
        JsonCase{"EnvelopeWithoutMessage", "status=500," + item("body", R"({"error":{"code":"a"}})"), general},
        JsonCase{"EnvelopeWithNumberCode", "status=500," + item("body", R"({"error":{"code":7,"message":"b"}})"), general},
        JsonCase{"EnvelopeFollowedByText", "status=500," + item("body", envelope + " ."), general},
        JsonCase{"NotFoundEmpty", "status=404,body=", general},
        JsonCase{"NotFoundHtml", "status=404," + item("body", "<html><h1>Not Found</h1></html>"), general},
        JsonCase{"SuccessEmpty", "status=200,body=", std::string(invalid), true},
        JsonCase{"SuccessNull", "status=200," + item("body", "null"), std::string(invalid), true},
        JsonCase{"SuccessWithoutToken", "status=200," + item("body", R"({"downloadPath":"/downloads/a"})"),
                 std::string(invalid), true},
        JsonCase{"Created", "status=201," + item("body", R"({"token":"t","downloadPath":"/downloads/b"})"),
                 "path=/downloads/b"},
        JsonCase{"NoContent", "status=204", std::string(invalid), true},
        JsonCase{"ExtraKeyAccepted",
                 "status=200," + item("body", R"({"token":"t","expires":{"in":[60]},"downloadPath":"/downloads/c"})"),
                 "path=/downloads/c"},
        JsonCase{"RepeatedKeyRefused",
                 "status=200," + item("body", R"({"token":"t","token":"u","downloadPath":"/downloads/d"})"),
                 std::string(invalid), true},
        JsonCase{"BodyCutOff", "drop=10", std::string(incomplete), true},
        JsonCase{"FailureBodyCutOff", "status=500,drop=5," + item("body", envelope), std::string(incomplete), true},
        JsonCase{"RedirectFollowed", "redirect=same", "path=" + installer_path},
        JsonCase{"TenRedirects", "hops=10", "path=" + installer_path},
        JsonCase{"ElevenRedirects", "hops=11", std::string(unreachable), true},
        JsonCase{"HeadTooLate", late, std::string(unreachable), true, short_timeout},
        JsonCase{"BodyTrickledTooLong", trickle, std::string(incomplete), true, short_timeout}),
    case_name<JsonCase>);

TEST_F(ApiClientTest, PostJsonSendsTheBodyWithTheDefaultHeadersOnly) {
    auto reply = run(api::post_json<api::DownloadAuthorisation>(client(service().base_url()), "/downloads/authorise",
                                                                AuthorisationRequest{}));
    ASSERT_TRUE(reply) << reply.error();
    const auto request = last_request();
    EXPECT_EQ(request.at("method").as_string(), "POST");
    EXPECT_EQ(request.at("path").as_string(), "/v1/downloads/authorise");
    EXPECT_EQ(request.at("version").as_string(), "HTTP/1.1");
    EXPECT_EQ(request.at("body").as_string(), R"({"platform":"windows-x64","product":"zelvo.oblena","schema":1})");
    EXPECT_EQ(header(request, "user-agent"), "Zelvo Dock/1.6.5");
    EXPECT_EQ(header(request, "user-agent"), std::string("Zelvo Dock/") + zelvo::build::version);
    EXPECT_EQ(header(request, "accept"), "*/*");
    EXPECT_EQ(header(request, "content-type"), "application/json");
    EXPECT_EQ(header(request, "authorization"), std::nullopt);
    EXPECT_EQ(header(request, "accept-encoding"), std::nullopt);
    EXPECT_EQ(header(request, "expect"), std::nullopt);
}

TEST_F(ApiClientTest, GetJsonReadsTheCatalogueWithTheSameSteps) {
    auto catalog = run(api::get_json<CatalogShape>(client(service().base_url()), "/catalog"));
    ASSERT_TRUE(catalog) << catalog.error();
    EXPECT_EQ(catalog->schema, 1);
    EXPECT_EQ(catalog->products.size(), 1u);
    const auto request = last_request();
    EXPECT_EQ(request.at("method").as_string(), "GET");
    EXPECT_EQ(request.at("path").as_string(), "/v1/catalog");
    EXPECT_EQ(header(request, "content-type"), std::nullopt);
    EXPECT_EQ(header(request, "authorization"), std::nullopt);

    const std::pair<std::string, std::string> failures[] = {
        {"status=503," + item("body", envelope), "maintenance: Back soon."},
        {"status=500,body=", general},
        {"status=200," + item("body", "[1]"), std::string(invalid)},
    };
    for (const auto& [items, text] : failures) {
        auto failed = run(api::get_json<CatalogShape>(client(service().base_url(items)), "/catalog"));
        ASSERT_FALSE(failed) << items;
        EXPECT_TRUE(failed.error().starts_with(text)) << failed.error();
    }
}

TEST_F(ApiClientTest, ServiceThatCannotBeReached) {
    ClosedPort closed;
    auto refused = run(api::get_json<CatalogShape>(
        client("https://127.0.0.1:" + std::to_string(closed.port()) + "/v1"), "/catalog"));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with(unreachable)) << refused.error();

    fake_service::Options untrusted_options;
    untrusted_options.unknown_ca = true;
    auto stranger = FakeService::start(untrusted_options);
    ASSERT_TRUE(stranger) << stranger.error();
    auto untrusted = run(api::get_json<CatalogShape>(client(stranger->base_url()), "/catalog"));
    ASSERT_FALSE(untrusted);
    EXPECT_TRUE(untrusted.error().starts_with(unreachable)) << untrusted.error();
    EXPECT_NE(untrusted.error().find("certificate"), std::string::npos) << untrusted.error();
}

TEST_F(ApiClientTest, DefaultClientUsesTheBuildsBaseAddress) {
    test_support::ScopedEnv unset("ZELVO_TEST_SERVICE_URL", std::nullopt);
    auto built = api::build_api_client();
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(built->base_url(), zelvo::build::api_base_url);
}

// Test builds (the only ones with this suite) take the address for the local
// service from the environment; an empty value leaves the build's address.
TEST_F(ApiClientTest, TestBuildTakesTheServiceAddressFromTheEnvironment) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://127.0.0.1:8443/t/download.corrupt/v1", "https://127.0.0.1:8443/t/download.corrupt/v1"},
        {"", zelvo::build::api_base_url},
    };
    for (const auto& [value, expected] : cases) {
        test_support::ScopedEnv set("ZELVO_TEST_SERVICE_URL", value);
        auto built = api::build_api_client();
        ASSERT_TRUE(built) << built.error();
        EXPECT_EQ(built->base_url(), expected) << value;
    }
}

TEST_F(ApiClientTest, SequentialRequestsShareOneConnection) {
    const auto before = stats().at("connections").as_int64();
    auto shared = client(service().base_url());
    for (int i = 0; i < 3; ++i) {
        auto catalog = run(api::get_json<CatalogShape>(shared, "/catalog"));
        ASSERT_TRUE(catalog) << catalog.error();
    }
    EXPECT_EQ(stats().at("connections").as_int64() - before, 1);
}

// With one scheduler thread, a request that waits for the service must leave
// that thread to other tasks: here the reply is held back until another task
// of the runtime has run.
TEST_F(ApiClientTest, RequestInFlightLeavesTheRuntimeFree) {
    base::Runtime single(1, 1);
    std::mutex mutex;
    std::vector<std::string> order;
    auto note = [&](std::string what) {
        std::lock_guard lock(mutex);
        order.push_back(std::move(what));
    };

    auto request = boost::asio::co_spawn(
        single.executor(),
        [](api::ApiClient held, auto log) -> Task<void> {
            auto catalog = co_await api::get_json<CatalogShape>(held, "/catalog");
            log(catalog ? "reply" : catalog.error());
        }(client(service().base_url("gate=free")), note),
        boost::asio::use_future);
    ASSERT_EQ(*service().control("await-gate free"), R"({"ok": true})");
    auto other = boost::asio::co_spawn(
        single.executor(),
        [](FakeService& fake, auto log) -> Task<void> {
            log("other task");
            (void)fake.control("release free");
            co_return;
        }(service(), note),
        boost::asio::use_future);
    other.get();
    request.get();
    EXPECT_EQ(order, (std::vector<std::string>{"other task", "reply"}));
}

// ---------------------------------------------------------------- proxies

struct ProxyCase {
    const char* name;
    std::vector<std::pair<const char*, std::string>> variables;  // "<closed>" is a refused proxy
    bool through_proxy;
};

class Proxies : public ApiClientTest, public testing::WithParamInterface<ProxyCase> {};

TEST_P(Proxies, OnlyTheNamedVariablesChooseTheProxy) {
    ClosedPort closed;
    const std::string refused = "http://127.0.0.1:" + std::to_string(closed.port());
    for (const auto& [name, value] : GetParam().variables) ::setenv(name, value == "<closed>" ? refused.c_str() : value.c_str(), 1);
    auto proxied = client(service().base_url());
    for (const auto& [name, value] : GetParam().variables) ::unsetenv(name);

    auto catalog = run(api::get_json<CatalogShape>(proxied, "/catalog"));
    if (GetParam().through_proxy) {
        ASSERT_FALSE(catalog);
        EXPECT_TRUE(catalog.error().starts_with(unreachable)) << catalog.error();
    } else {
        EXPECT_TRUE(catalog) << catalog.error();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Environment, Proxies,
    testing::Values(ProxyCase{"HttpsUpper", {{"HTTPS_PROXY", "<closed>"}}, true},
                    ProxyCase{"HttpsLower", {{"https_proxy", "<closed>"}}, true},
                    ProxyCase{"AllUpper", {{"ALL_PROXY", "<closed>"}}, true},
                    ProxyCase{"AllLower", {{"all_proxy", "<closed>"}}, true},
                    ProxyCase{"HttpOnlyForPlainAddresses", {{"HTTP_PROXY", "<closed>"}}, false},
                    ProxyCase{"NoProxyUpper", {{"HTTPS_PROXY", "<closed>"}, {"NO_PROXY", "127.0.0.1"}}, false},
                    ProxyCase{"NoProxyLower", {{"all_proxy", "<closed>"}, {"no_proxy", "localhost,127.0.0.1"}}, false},
                    ProxyCase{"OtherVariablesIgnored", {{"SOCKS_PROXY", "<closed>"}, {"FTP_PROXY", "<closed>"}}, false}),
    case_name<ProxyCase>);

// ---------------------------------------------------------------- streamed replies

// Reads a stream to its end: the bytes, and the failure if reading failed.
struct Drained {
    std::string body;
    std::optional<std::string> failure;
    std::size_t largest_chunk = 0;
    std::size_t pieces = 0;
    std::size_t pieces_in_given_memory = 0;  // pieces that came in memory given back
};

// With `give_back`, every piece goes back to the stream once copied.
Task<Drained> drain(api::ResponseStream& stream, bool give_back = false) {
    Drained drained;
    std::set<const char*> given;
    for (;;) {
        auto chunk = co_await stream.next_chunk();
        if (!chunk) {
            drained.failure = chunk.error();
            co_return drained;
        }
        if (!*chunk) co_return drained;
        EXPECT_FALSE((*chunk)->empty());
        drained.largest_chunk = std::max(drained.largest_chunk, (*chunk)->size());
        drained.body += **chunk;
        ++drained.pieces;
        if (given.contains((*chunk)->data())) ++drained.pieces_in_given_memory;
        if (give_back) {
            given.insert((*chunk)->data());
            stream.give_back(std::move(**chunk));
        }
    }
}

// Whether `bytes` are the first bytes of the service's blob bodies; a
// failure names the first wrong byte rather than printing megabytes.
testing::AssertionResult is_blob(std::string_view bytes, std::size_t size) {
    if (bytes.size() != size) return testing::AssertionFailure() << bytes.size() << " bytes instead of " << size;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != fake_service::blob_byte(i)) return testing::AssertionFailure() << "byte " << i << " differs";
    }
    return testing::AssertionSuccess();
}

api::HttpRequest get(std::string url, std::vector<std::string> headers = {}) {
    api::HttpRequest request;
    request.url = std::move(url);
    request.headers = std::move(headers);
    return request;
}

TEST_F(ApiClientTest, StreamHandsOverTheBodyOnlyAsFastAsItIsRead) {
    constexpr std::size_t size = 32 << 20;
    auto streaming = client(service().base_url());
    auto opened = run(streaming.open_stream(get(streaming.base_url() + "/blob/" + std::to_string(size))));
    ASSERT_TRUE(opened) << opened.error();
    api::ResponseStream stream = std::move(*opened);
    EXPECT_EQ(stream.status(), 200);
    EXPECT_EQ(stream.reason_phrase(), "OK");
    EXPECT_EQ(stream.content_length(), size);

    auto first = run(stream.next_chunk());
    ASSERT_TRUE(first && *first) << (first ? "end" : first.error());
    // While the first piece is held, the client reads no further: the
    // service's sending stalls long before the body is out.
    auto progress = boost::json::parse(*service().control("await-stall")).as_object();
    EXPECT_FALSE(progress.at("finished").as_bool());
    EXPECT_LT(progress.at("sent").as_int64(), static_cast<std::int64_t>(size));

    Drained rest = run(drain(stream));
    EXPECT_EQ(rest.failure, std::nullopt);
    EXPECT_LE(rest.largest_chunk, api::stream_piece_size);
    EXPECT_TRUE(is_blob(**first + rest.body, size)) << "the pieces arrived out of order or changed";
    auto after_end = run(stream.next_chunk());
    ASSERT_TRUE(after_end);
    EXPECT_EQ(*after_end, std::nullopt);
}

// Pieces given back gather later ones in the same memory, and the body
// arrives intact all the same.
TEST_F(ApiClientTest, StreamGathersInPiecesGivenBack) {
    constexpr std::size_t size = 24 << 20;
    auto streaming = client(service().base_url());
    auto opened = run(streaming.open_stream(get(streaming.base_url() + "/blob/" + std::to_string(size))));
    ASSERT_TRUE(opened) << opened.error();
    Drained drained = run(drain(*opened, true));
    EXPECT_EQ(drained.failure, std::nullopt);
    EXPECT_TRUE(is_blob(drained.body, size)) << "a piece changed after it was handed over";
    EXPECT_GT(drained.pieces_in_given_memory, drained.pieces / 2) << drained.pieces << " pieces";
}

// The whole-request time-out also bounds a reader that holds the body back.
TEST_F(ApiClientTest, StreamHeldPastTheTimeOutFails) {
    auto streaming = client(service().base_url(), short_timeout);
    auto opened = run(streaming.open_stream(get(streaming.base_url() + "/blob/" + std::to_string(32 << 20))));
    ASSERT_TRUE(opened) << opened.error();
    auto first = run(opened->next_chunk());
    ASSERT_TRUE(first && *first);
    std::this_thread::sleep_for(short_timeout + 1s);
    Drained rest = run(drain(*opened));
    ASSERT_TRUE(rest.failure);
    EXPECT_NE(rest.failure->find("timed out"), std::string::npos) << *rest.failure;
}

TEST_F(ApiClientTest, AbandonedStreamLeavesTheClientUsable) {
    auto streaming = client(service().base_url());
    {
        auto opened = run(streaming.open_stream(get(streaming.base_url() + "/blob/" + std::to_string(16 << 20))));
        ASSERT_TRUE(opened) << opened.error();
        auto first = run(opened->next_chunk());
        ASSERT_TRUE(first && *first);
    }
    auto catalog = run(api::get_json<CatalogShape>(streaming, "/catalog"));
    EXPECT_TRUE(catalog) << catalog.error();
}

struct StreamCase {
    const char* name;
    std::string items;
    std::string path;
    std::string summary;  // of the head and how reading ended
    std::chrono::milliseconds timeout = 30s;
};

std::string summarise(const base::Result<api::ResponseStream>& opened, const Drained& drained) {
    if (!opened) return "not opened";
    std::string text = std::to_string(opened->status()) + " " + opened->reason_phrase() + ", length " +
                       (opened->content_length() ? std::to_string(*opened->content_length()) : "none");
    if (drained.failure) return text + ", failed";
    return text + ", read " + std::to_string(drained.body.size());
}

class Stream : public ApiClientTest, public testing::WithParamInterface<StreamCase> {};

TEST_P(Stream, GivesTheHeadThenTheBodyOrItsFailure) {
    const StreamCase& c = GetParam();
    auto streaming = client(service().base_url(c.items), c.timeout);
    auto opened = run(streaming.open_stream(get(streaming.base_url() + c.path)));
    Drained drained;
    if (opened) {
        drained = run(drain(*opened));
        if (drained.failure) {
            EXPECT_FALSE(drained.failure->empty());
        } else {
            EXPECT_TRUE(is_blob(drained.body, drained.body.size()));
        }
    } else {
        EXPECT_FALSE(opened.error().empty());
    }
    EXPECT_EQ(summarise(opened, drained), c.summary);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, Stream,
    testing::Values(StreamCase{"Whole", "", "/blob/1000000", "200 OK, length 1000000, read 1000000"},
                    StreamCase{"Empty", "", "/blob/0", "200 OK, length 0, read 0"},
                    StreamCase{"WithoutLength", "chunked", "/blob/700000", "200 OK, length none, read 700000"},
                    StreamCase{"FailureStatus", "status=404", "/blob/10", "404 Not Found, length 10, read 10"},
                    StreamCase{"PartialContent", "status=206", "/blob/10", "206 Partial Content, length 10, read 10"},
                    StreamCase{"AfterRedirects", "hops=3", "/blob/300000", "200 OK, length 300000, read 300000"},
                    StreamCase{"ConnectionDropped", "drop=100000", "/blob/1000000", "200 OK, length 1000000, failed"},
                    StreamCase{"LongerThanDeclared", "length=200000", "/blob/100000", "200 OK, length 200000, failed"},
                    StreamCase{"HeadTooLate", late, "/blob/10", "not opened", short_timeout},
                    StreamCase{"BodyTrickledTooLong", trickle, "/blob/100", "200 OK, length 100, failed", short_timeout},
                    StreamCase{"TooManyRedirects", "hops=11", "/blob/10", "not opened"}),
    case_name<StreamCase>);

// ---------------------------------------------------------------- bearer token

struct TokenCase {
    const char* name;
    std::string items;
    std::string host;  // where the installer request finally went
    std::uint16_t status;
};

class BearerToken : public ApiClientTest, public testing::WithParamInterface<TokenCase> {};

TEST_P(BearerToken, GoesToTheServicesHostOnly) {
    auto authorisation = run(api::post_json<api::DownloadAuthorisation>(
        client(service().base_url()), "/downloads/authorise", AuthorisationRequest{}));
    ASSERT_TRUE(authorisation) << authorisation.error();

    auto downloading = client(service().base_url(GetParam().items));
    auto opened = run(downloading.open_stream(get(downloading.base_url() + authorisation->download_path,
                                                  {"Authorization: Bearer " + authorisation->token})));
    ASSERT_TRUE(opened) << opened.error();
    Drained drained = run(drain(*opened));
    EXPECT_EQ(drained.failure, std::nullopt);
    EXPECT_EQ(opened->status(), GetParam().status);
    if (opened->status() == 200) {
        EXPECT_EQ(drained.body, installer_bytes);
    }

    const auto request = last_request();
    EXPECT_EQ(request.at("host").as_string(), GetParam().host + ":" + std::to_string(service().port()));
    const bool same_host = GetParam().host == "127.0.0.1";
    EXPECT_EQ(header(request, "authorization"),
              same_host ? std::optional("Bearer " + authorisation->token) : std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Redirects, BearerToken,
                         testing::Values(TokenCase{"Direct", "", "127.0.0.1", 200},
                                         TokenCase{"SameHost", "redirect=same", "127.0.0.1", 200},
                                         TokenCase{"OtherHost", "redirect=host", "localhost", 401}),
                         case_name<TokenCase>);

TEST_F(ApiClientTest, HeaderWithLineBreakIsRefused) {
    auto sending = client(service().base_url());
    auto opened = run(sending.open_stream(get(sending.base_url() + "/blob/1", {"Authorization: Bearer a\r\nX-Evil: 1"})));
    ASSERT_FALSE(opened);
    auto reply = run(sending.send(get(sending.base_url() + "/blob/1", {"Authorization: Bearer a\nb"})));
    ASSERT_FALSE(reply);
    EXPECT_FALSE(reply.error().head_received);
}

// ---------------------------------------------------------------- request addresses

// Every request address goes out in its URL serialisation: what a URL may not
// hold raw is percent-encoded (tabs and line feeds are dropped), and an
// address already in that form goes out byte for byte.
struct AddressCase {
    const char* name;
    std::string path;  // after the base address
    std::string sent;  // the request target the service saw
};

class RequestAddress : public ApiClientTest, public testing::WithParamInterface<AddressCase> {};

TEST_P(RequestAddress, GoesOutInItsUrlSerialisation) {
    const AddressCase& c = GetParam();
    auto sending = client(service().base_url());
    auto reply = run(sending.send(get(sending.base_url() + c.path)));
    ASSERT_TRUE(reply) << reply.error().description;
    EXPECT_EQ(last_request().at("path").as_string(), c.sent);

    auto opened = run(sending.open_stream(get(sending.base_url() + c.path)));
    ASSERT_TRUE(opened) << opened.error();
    Drained drained = run(drain(*opened));
    EXPECT_EQ(last_request().at("path").as_string(), c.sent);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, RequestAddress,
    testing::Values(
        AddressCase{"Plain", "/catalog", "/v1/catalog"},
        AddressCase{"AlreadyEncoded", "/downloads/a%20b%2Fc%c3%A9/x?q=%41&r=a%20b",
                    "/v1/downloads/a%20b%2Fc%c3%A9/x?q=%41&r=a%20b"},
        AddressCase{"SubDelimitersAndMarks", "/downloads/a-b_c.d~e!$&'()*+,;=:@|/f", "/v1/downloads/a-b_c.d~e!$&'()*+,;=:@|/f"},
        AddressCase{"BlankInPath", "/downloads/zelvo.demo/Demo Setup.exe", "/v1/downloads/zelvo.demo/Demo%20Setup.exe"},
        AddressCase{"BlankInQuery", "/downloads/x?name=a b", "/v1/downloads/x?name=a%20b"},
        AddressCase{"TabAndLineFeedDropped", "/downloads/a\tb\nc\r.exe", "/v1/downloads/abc.exe"},
        AddressCase{"QuotesAndAngleBrackets", "/downloads/\"<a>`{b}", "/v1/downloads/%22%3Ca%3E%60%7Bb%7D"},
        AddressCase{"NonAscii", "/downloads/\xC3\xA9t\xC3\xA9.exe", "/v1/downloads/%C3%A9t%C3%A9.exe"},
        AddressCase{"FragmentNotSent", "/catalog#part", "/v1/catalog"}),
    case_name<AddressCase>);

// An address that is no URL is never sent; the failure is told as one that
// happened before any reply.
TEST_F(ApiClientTest, AddressThatIsNoUrlIsRefusedBeforeSending) {
    const std::string description = "URL using bad/illegal format or missing URL";
    const std::string port = std::to_string(service().port());
    for (const std::string& base : std::vector<std::string>{"https://127.0.0.1:" + port + "0000/v1",
                                                            "https://127.0.0.1 :" + port + "/v1",
                                                            "https://exa<mple.com/v1", "https://[::1/v1", "no address"}) {
        SCOPED_TRACE(base);
        const auto before = stats().at("requests").as_array().size();
        auto catalog = run(api::get_json<CatalogShape>(client(base), "/catalog"));
        ASSERT_FALSE(catalog);
        EXPECT_EQ(catalog.error(), std::string(unreachable) + description);
        auto opened = run(client(base).open_stream(get(base + "/blob/1")));
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), description);
        EXPECT_EQ(stats().at("requests").as_array().size(), before);
    }
}

// ---------------------------------------------------------------- hardening

// A reply read whole is bounded, whether or not it declares its length and
// whatever its status; what lies beyond the bound is never read.
TEST_F(ApiClientTest, ReplyReadWholeIsBounded) {
    const std::string over = std::to_string(api::reply_body_limit + 1);
    const std::string text = std::string(invalid) + "the reply body is larger than 16 MiB";
    for (const std::string& items : {"chunked,extra=" + over, "extra=" + over, "status=500,chunked,extra=" + over}) {
        auto catalog = run(api::get_json<CatalogShape>(client(service().base_url(items)), "/catalog"));
        ASSERT_FALSE(catalog) << items;
        EXPECT_EQ(catalog.error(), text) << items;
    }
    const std::string within = std::to_string(api::reply_body_limit - 64 * 1024);
    auto reply = run(client(service().base_url()).send(get(service().base_url("chunked,extra=" + within) + "/catalog")));
    ASSERT_TRUE(reply) << reply.error().description;
    EXPECT_GT(reply->body.size(), api::reply_body_limit - 64 * 1024);
}

// Neither a request read whole nor a streamed one follows a redirect from
// https to plain http: the plain address is never contacted.
TEST_F(ApiClientTest, RedirectLeavingHttpsIsRefused) {
    LoopbackPort plain(true);
    const std::string to = "http://127.0.0.1:" + std::to_string(plain.port()) + "/v1/catalog";
    auto redirected = client(service().base_url(item("location", to)), 3s);
    auto catalog = run(api::get_json<CatalogShape>(redirected, "/catalog"));
    ASSERT_FALSE(catalog);
    EXPECT_TRUE(catalog.error().starts_with(unreachable)) << catalog.error();
    auto opened = run(redirected.open_stream(get(redirected.base_url() + "/blob/10")));
    EXPECT_FALSE(opened);
    EXPECT_FALSE(plain.contacted());
}

// A reply that sends more than its declared length leaves bytes on the
// connection; the next request must not meet them.
TEST_F(ApiClientTest, ConnectionOfAnOverlongReplyIsNotReused) {
    auto shared = client(service().base_url());
    const std::string overrun = service().base_url("overrun=40000");
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        auto whole = run(shared.send(get(overrun + "/catalog")));
        ASSERT_TRUE(whole) << whole.error().description;
        auto after_whole = run(api::get_json<CatalogShape>(shared, "/catalog"));
        EXPECT_TRUE(after_whole) << after_whole.error();

        auto opened = run(shared.open_stream(get(overrun + "/blob/100000")));
        ASSERT_TRUE(opened) << opened.error();
        Drained drained = run(drain(*opened));
        EXPECT_TRUE(is_blob(drained.body, 100000));
        auto after_stream = run(api::get_json<CatalogShape>(shared, "/catalog"));
        EXPECT_TRUE(after_stream) << after_stream.error();
    }
}

}  // namespace
