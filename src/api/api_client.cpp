// The shared HTTPS client on libcurl. One network thread drives a curl multi
// handle, which keeps the connection pool; tasks hand it commands through a
// queue and are resumed on their own executors with the results.

#include "api/api_client.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>
#include <deque>
#include <functional>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/root_certificates.hpp"
#include "api/root_store.hpp"
#include "base/url.hpp"
#include "platform/platform.hpp"
#include "zelvo/build_config.hpp"

namespace zelvo_dock_lib::api {

namespace asio = boost::asio;

namespace {

// Test builds may be pointed at a local stand-in for the service through the
// environment; a release build never reads it (see src/api/CMakeLists.txt).
constexpr bool service_address_from_environment = ZELVO_SERVICE_ADDRESS_FROM_ENVIRONMENT;
constexpr std::string_view service_address_variable = "ZELVO_TEST_SERVICE_URL";

std::string default_base_url() {
    if (service_address_from_environment) {
        if (auto address = platform::get_env(service_address_variable); address && !address->empty()) {
            return std::move(*address);
        }
    }
    return zelvo::build::api_base_url;
}

// A streamed body is gathered into pieces of this size while data keeps
// arriving; a reader that waits gets what has gathered once data stops
// arriving for the moment. The network thread goes on receiving while the
// reader works, until `ready_pieces` pieces wait for it; then the transfer
// pauses until the reader takes one. So a stream holds at most about
// (ready_pieces + 1) pieces in memory, whatever the body's size.
constexpr std::size_t ready_pieces = 2;
// libcurl's receive buffer for streams (plain HTTP reads this much at a
// time; TLS hands over one record at a time whatever the size).
constexpr long stream_receive_buffer = 512 * 1024;
constexpr long max_redirects = 10;
constexpr long idle_connection_seconds = 90;
constexpr long pool_size = 64;

}  // namespace

ClientOptions::ClientOptions() : base_url(default_base_url()) {}

namespace {

using FetchResult = std::expected<HttpReply, TransferError>;
using HeadResult = base::Result<ReplyHead>;
using ChunkResult = base::Result<std::optional<std::string>>;

// Resumes a waiting task with a result. It is called on the network thread
// and resumes the task on the task's own executor, never in the call itself.
template <class R>
using Waiter = std::move_only_function<void(R)>;

template <class R>
void resume(Waiter<R>& waiter, R result) {
    if (!waiter) return;
    Waiter<R> handler = std::exchange(waiter, nullptr);
    handler(std::move(result));
}

// Suspends the calling task until `start`, given the waiter that resumes it,
// has arranged for the waiter to be called.
template <class R, class Start>
auto wait_for(Start start) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
        [start = std::move(start)](auto handler) mutable {
            auto keep_busy = asio::prefer(asio::get_associated_executor(handler),
                                          asio::execution::outstanding_work.tracked);
            start(Waiter<R>([handler = std::move(handler), keep_busy](R result) mutable {
                asio::post(keep_busy, asio::append(std::move(handler), std::move(result)));
            }));
        },
        asio::use_awaitable);
}

// ---------------------------------------------------------------- settings

// The proxies named by the environment; libcurl itself reads a different
// set of variables, so it is always told the proxy explicitly.
struct Proxies {
    std::string for_https;
    std::string for_http;
    std::string exceptions;
};

std::string first_set(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        auto value = platform::get_env(name);
        if (value && !value->empty()) return *value;
    }
    return {};
}

Proxies read_proxy_environment() {
    Proxies proxies;
    const std::string all = first_set({"all_proxy", "ALL_PROXY"});
    proxies.for_https = first_set({"https_proxy", "HTTPS_PROXY"});
    if (proxies.for_https.empty()) proxies.for_https = all;
    proxies.for_http = first_set({"http_proxy", "HTTP_PROXY"});
    if (proxies.for_http.empty()) proxies.for_http = all;
    proxies.exceptions = first_set({"no_proxy", "NO_PROXY"});
    return proxies;
}

// One certificate store for every TLS connection; it decodes a root only
// when a chain first asks for it.
CURLcode install_root_store(CURL*, void* ssl_ctx, void* store) {
    auto* roots = static_cast<X509_STORE*>(store);
    if (X509_STORE_up_ref(roots) != 1) return CURLE_OUT_OF_MEMORY;
    SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(ssl_ctx), roots);  // takes the reference
    return CURLE_OK;
}

std::string_view trim_line_end(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    return line;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

// The address as a URL parser serialises it, which is what goes out: a blank
// or another character that a URL may not hold raw is percent-encoded, tabs
// and line breaks are dropped, and an address already in that form stays as
// it is. libcurl would refuse some of these and send others raw. An address
// that is no URL fails as libcurl itself tells a malformed one.
base::Result<std::string> request_address(std::string_view address) {
    auto parsed = base::url::parse(address);
    if (!parsed) return base::fail(curl_easy_strerror(CURLE_URL_MALFORMAT));
    return parsed->href();
}

// "HTTP/1.1 404 Not Found" gives "Not Found".
std::string reason_of(std::string_view status_line) {
    const auto first = status_line.find(' ');
    if (first == std::string_view::npos) return {};
    const auto second = status_line.find(' ', first + 1);
    if (second == std::string_view::npos) return {};
    return std::string(status_line.substr(second + 1));
}

}  // namespace

// ---------------------------------------------------------------- transfers

namespace {

struct Transfer {
    enum class Mode { whole, stream };
    explicit Transfer(Mode m) : mode(m) {}

    Mode mode;
    HttpRequest request;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    std::array<char, CURL_ERROR_SIZE> error{};

    // The head being received: a followed redirect or an interim reply has
    // one of its own before the final reply's.
    std::string status_line;
    bool location_seen = false;
    bool head_final = false;
    ReplyHead head;

    // The whole body of a reply read whole.
    std::string body;
    // The piece of a streamed body being gathered (network thread only).
    std::string filling;
    // Bytes of the final reply's body received so far.
    std::uint64_t body_received = 0;
    bool too_large = false;
    bool finished = false;
    std::optional<std::string> failure;

    Waiter<FetchResult> on_reply;  // a whole reply
    Waiter<HeadResult> on_head;    // a stream's head

    // What a stream's reader and the network thread share.
    struct Pieces {
        std::mutex mutex;
        std::deque<std::string> ready;
        Waiter<ChunkResult> reader;  // a reader waiting for the next piece
        bool held = false;           // paused until the reader takes a piece
        bool ended = false;          // no piece follows those in `ready`
        std::optional<std::string> failure;  // why it ended, when it failed
        // Pieces the reader is done with, whose memory gathers later ones.
        std::vector<std::string> spare;
    } pieces;
};

// Gives a reader the first ready piece, or the stream's end or failure
// when it has ended. Called with the pieces' mutex held; false when there
// is nothing to give yet.
bool take_piece(Transfer::Pieces& pieces, Waiter<ChunkResult>& reader) {
    if (!pieces.ready.empty()) {
        std::string piece = std::move(pieces.ready.front());
        pieces.ready.pop_front();
        resume(reader, ChunkResult(std::in_place, std::move(piece)));
    } else if (pieces.ended && pieces.failure) {
        resume(reader, ChunkResult(base::fail(*pieces.failure)));
    } else if (pieces.ended) {
        resume(reader, ChunkResult(std::in_place, std::nullopt));
    } else {
        return false;
    }
    return true;
}

// Hands the gathered piece to a waiting reader, or puts it with the ready
// ones. When `ready_pieces` already wait, it stays and the transfer is to be
// held (false), unless `only_to_reader`, where it stays without holding.
bool offer_piece(Transfer& t, bool only_to_reader = false) {
    std::lock_guard lock(t.pieces.mutex);
    if (t.pieces.reader) {
        resume(t.pieces.reader, ChunkResult(std::in_place, std::exchange(t.filling, {})));
        return true;
    }
    if (only_to_reader) return true;
    if (t.pieces.ready.size() >= ready_pieces) {
        t.pieces.held = true;
        return false;
    }
    t.pieces.ready.push_back(std::exchange(t.filling, {}));
    return true;
}

// A new piece gathers in the memory of one the reader gave back, when there
// is one: fresh memory would be mapped in by the system page by page, on
// the network thread's time.
void start_piece(Transfer& t) {
    {
        std::lock_guard lock(t.pieces.mutex);
        if (!t.pieces.spare.empty()) {
            t.filling = std::move(t.pieces.spare.back());
            t.pieces.spare.pop_back();
        }
    }
    t.filling.clear();
    t.filling.reserve(stream_piece_size);
}

// The end of a stream: what has gathered becomes the last piece.
void end_pieces(Transfer& t) {
    std::lock_guard lock(t.pieces.mutex);
    if (!t.filling.empty()) t.pieces.ready.push_back(std::exchange(t.filling, {}));
    t.pieces.ended = true;
    t.pieces.failure = t.failure;
    if (t.pieces.reader) take_piece(t.pieces, t.pieces.reader);
}

// At the end of a head: takes it as the reply's unless it belongs to an
// interim reply or a redirect, or `last` says no other head follows.
void end_of_head(Transfer& t, bool last = false) {
    long code = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
    const bool interim = code >= 100 && code < 200;
    // Redirects are always followed, so a redirect's head is not the reply.
    const bool redirect = code >= 300 && code < 400 && t.location_seen;
    t.location_seen = false;
    if ((interim || redirect) && !last) return;

    curl_off_t length = -1;
    curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    t.head_final = true;
    t.head.status = static_cast<std::uint16_t>(code);
    t.head.reason_phrase = reason_of(t.status_line);
    if (length >= 0) t.head.content_length = static_cast<std::uint64_t>(length);
    if (t.mode == Transfer::Mode::stream) resume(t.on_head, HeadResult(t.head));
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    if (t.head_final) return length;  // trailers of a chunked body
    const std::string_view line(data, length);
    if (line.starts_with("HTTP/")) {
        t.status_line = std::string(trim_line_end(line));
        t.location_seen = false;
    } else if (trim_line_end(line).empty()) {
        end_of_head(t);
        if (t.head_final && t.mode == Transfer::Mode::whole && t.head.content_length > reply_body_limit) {
            t.too_large = true;
            return 0;  // ends the transfer before any of the body is read
        }
    } else if (starts_with_ignoring_case(line, "location:")) {
        t.location_seen = true;
    }
    return length;
}

// Called when the final reply's declared length has arrived. A server that
// sent more than it declared has left bytes on the connection that the next
// request on it would take for the start of its reply, so the connection is
// closed instead of going back to the pool.
void close_if_overlong(Transfer& t) {
    bool more = false;
    curl_tlssessioninfo* tls = nullptr;
    if (curl_easy_getinfo(t.easy, CURLINFO_TLS_SSL_PTR, &tls) == CURLE_OK && tls &&
        tls->backend == CURLSSLBACKEND_OPENSSL && tls->internals) {
        more = SSL_has_pending(static_cast<SSL*>(tls->internals)) == 1;
    }
    curl_socket_t socket = CURL_SOCKET_BAD;
    if (!more && curl_easy_getinfo(t.easy, CURLINFO_ACTIVESOCKET, &socket) == CURLE_OK && socket != CURL_SOCKET_BAD) {
        // Waits until the current second at most, which is not at all.
        more = BIO_socket_wait(static_cast<int>(socket), 1, std::time(nullptr)) == 1;
    }
    if (more) curl_easy_setopt(t.easy, CURLOPT_FORBID_REUSE, 1L);
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    if (t.mode == Transfer::Mode::stream && !t.filling.empty() && t.filling.size() + length > stream_piece_size &&
        !offer_piece(t)) {
        // The reader is behind: leave the data with libcurl and stop reading
        // the connection until it takes a piece.
        return CURL_WRITEFUNC_PAUSE;
    }
    if (t.mode == Transfer::Mode::whole && t.body.size() + length > reply_body_limit) {
        t.too_large = true;
        return 0;  // ends the transfer
    }
    t.body_received += length;
    if (t.head.content_length == t.body_received) close_if_overlong(t);
    if (t.mode == Transfer::Mode::whole) {
        t.body.append(data, length);
        return length;
    }
    if (t.filling.capacity() < stream_piece_size) start_piece(t);
    t.filling.append(data, length);
    // A full piece that cannot be offered yet waits for the next call,
    // which holds the transfer.
    if (t.filling.size() >= stream_piece_size) offer_piece(t);
    return length;
}

std::string describe(const Transfer& t, CURLcode code) {
    const std::string_view detail = trim_line_end(t.error.data());
    if (!detail.empty()) return std::string(detail);
    return curl_easy_strerror(code);
}

}  // namespace

// ---------------------------------------------------------------- the client

struct ApiClient::Impl {
    using Command = std::move_only_function<void(Impl&)>;

    ClientOptions options;
    std::string user_agent;
    Proxies proxies;
    // Indexed on the network thread before its first request, so that
    // building the client at start-up does not pay for reading them.
    RootStore roots;
    std::optional<std::string> roots_failure;
    CURLM* multi = nullptr;

    std::mutex queue_mutex;
    std::vector<Command> queue;
    bool stopping = false;
    std::thread thread;

    // Transfers in the multi handle; touched on the network thread only.
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> active;

    static base::Result<std::shared_ptr<Impl>> create(ClientOptions options);
    ~Impl();

    // Runs `command` on the network thread. Callable from any thread.
    void post(Command command) {
        {
            std::lock_guard lock(queue_mutex);
            queue.push_back(std::move(command));
        }
        curl_multi_wakeup(multi);
    }

    base::Status load_roots();
    base::Status configure(Transfer& t) const;
    void begin(const std::shared_ptr<Transfer>& t);
    void finish(const std::shared_ptr<Transfer>& t, CURLcode code);
    void release(Transfer& t);
    void wake() { curl_multi_wakeup(multi); }
    void run();
};

base::Result<std::shared_ptr<ApiClient::Impl>> ApiClient::Impl::create(ClientOptions options) {
    static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (global != CURLE_OK) return base::fail(curl_easy_strerror(global));
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (!info->ssl_version || !std::string_view(info->ssl_version).starts_with("OpenSSL")) {
        return base::fail("the HTTPS library is not built with OpenSSL");
    }

    auto impl = std::make_shared<Impl>();
    impl->options = std::move(options);
    impl->user_agent = std::string("Zelvo Dock/") + zelvo::build::version;
    impl->proxies = read_proxy_environment();
    if (root_certificates_pem().find("-----BEGIN CERTIFICATE-----") == std::string_view::npos) {
        return base::fail("the built-in root certificates are missing");
    }

    impl->multi = curl_multi_init();
    if (!impl->multi) return base::fail("the HTTPS library cannot create a connection pool");
    curl_multi_setopt(impl->multi, CURLMOPT_MAXCONNECTS, pool_size);

    // Every setting is tried once here, so that one the library lacks stops
    // the program at start-up rather than failing each request.
    Transfer probe(Transfer::Mode::whole);
    probe.request.url = impl->options.base_url;
    auto configured = impl->configure(probe);
    impl->release(probe);
    if (!configured) return base::fail(std::move(configured.error()));

    try {
        impl->thread = std::thread([raw = impl.get()] { raw->run(); });
    } catch (const std::system_error& e) {
        return base::fail(e.what());
    }
    return impl;
}

ApiClient::Impl::~Impl() {
    if (thread.joinable()) {
        {
            std::lock_guard lock(queue_mutex);
            stopping = true;
        }
        curl_multi_wakeup(multi);
        thread.join();
    }
    for (auto& [easy, t] : active) {
        curl_multi_remove_handle(multi, easy);
        curl_easy_cleanup(easy);
        curl_slist_free_all(t->headers);
        t->easy = nullptr;
        t->headers = nullptr;
    }
    active.clear();
    if (multi) curl_multi_cleanup(multi);
}

base::Status ApiClient::Impl::configure(Transfer& t) const {
    const HttpRequest& request = t.request;
    if (request.method != "GET" && request.method != "POST") {
        return base::fail("the request method " + request.method + " is not supported");
    }
    for (const std::string& header : request.headers) {
        // A line break would end the header and start another one.
        if (header.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
            return base::fail("a request header holds a line break");
        }
    }
    t.easy = curl_easy_init();
    if (!t.easy) return base::fail("the HTTPS library cannot create a request");

    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
        if (rc == CURLE_OK) rc = curl_easy_setopt(t.easy, option, value);
    };
    const bool https = request.url.starts_with("https://");
    const std::string& proxy = https ? proxies.for_https : proxies.for_http;
    static const curl_blob proxy_roots{const_cast<char*>(root_certificates_pem().data()), root_certificates_pem().size(),
                                       CURL_BLOB_NOCOPY};

    set(CURLOPT_URL, request.url.c_str());
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_ERRORBUFFER, t.error.data());
    set(CURLOPT_PRIVATE, &t);
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.request_timeout.count()));
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, max_redirects);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect never leaves https once a request has started there.
    set(CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_USERAGENT, user_agent.c_str());
    set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
    set(CURLOPT_MAXAGE_CONN, idle_connection_seconds);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_QUICK_EXIT, 1L);
    // Only the built-in roots: the system's CA file and folder stay unread.
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    set(CURLOPT_SSL_CTX_FUNCTION, &install_root_store);
    set(CURLOPT_SSL_CTX_DATA, roots.get());
    set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    set(CURLOPT_PROXY_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_PROXY_CAPATH, static_cast<const char*>(nullptr));
    set(CURLOPT_PROXY_CAINFO_BLOB, &proxy_roots);
    set(CURLOPT_PROXY, proxy.c_str());
    set(CURLOPT_NOPROXY, proxies.exceptions.c_str());
    set(CURLOPT_HEADERFUNCTION, &on_header);
    set(CURLOPT_HEADERDATA, &t);
    set(CURLOPT_WRITEFUNCTION, &on_body);
    set(CURLOPT_WRITEDATA, &t);
    if (t.mode == Transfer::Mode::stream) set(CURLOPT_BUFFERSIZE, stream_receive_buffer);

    for (const std::string& header : request.headers) {
        curl_slist* extended = curl_slist_append(t.headers, header.c_str());
        if (!extended) return base::fail("the HTTPS library cannot hold the request headers");
        t.headers = extended;
    }
    set(CURLOPT_HTTPHEADER, t.headers);
    if (request.method == "POST") {
        set(CURLOPT_POST, 1L);
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        set(CURLOPT_POSTFIELDS, request.body.c_str());
    } else {
        set(CURLOPT_HTTPGET, 1L);
    }
    if (rc != CURLE_OK) return base::fail(curl_easy_strerror(rc));
    return {};
}

void ApiClient::Impl::release(Transfer& t) {
    if (t.easy) {
        if (active.erase(t.easy) > 0) curl_multi_remove_handle(multi, t.easy);
        curl_easy_cleanup(t.easy);
        t.easy = nullptr;
    }
    curl_slist_free_all(t.headers);
    t.headers = nullptr;
}

base::Status ApiClient::Impl::load_roots() {
    if (!roots && !roots_failure) {
        auto built = build_root_store(root_certificates_pem());
        if (built) {
            roots = std::move(*built);
        } else {
            roots_failure = std::move(built.error());
        }
    }
    if (roots_failure) return base::fail(*roots_failure);
    return {};
}

void ApiClient::Impl::begin(const std::shared_ptr<Transfer>& t) {
    auto configured = load_roots();
    if (configured) {
        // Every request passes here: the one place its address is parsed.
        auto address = request_address(t->request.url);
        if (address) {
            t->request.url = std::move(*address);
        } else {
            configured = base::fail(std::move(address.error()));
        }
    }
    if (configured) configured = configure(*t);
    if (configured) {
        const CURLMcode added = curl_multi_add_handle(multi, t->easy);
        if (added == CURLM_OK) {
            active.emplace(t->easy, t);
            return;
        }
        configured = base::fail(curl_multi_strerror(added));
    }
    release(*t);
    t->finished = true;
    t->failure = std::move(configured.error());
    resume(t->on_reply, FetchResult(std::unexpect, TransferError{false, *t->failure}));
    resume(t->on_head, HeadResult(base::fail(*t->failure)));
}

void ApiClient::Impl::finish(const std::shared_ptr<Transfer>& t, CURLcode code) {
    if (t->too_large) {
        t->failure = "the reply body is larger than " + std::to_string(reply_body_limit >> 20) + " MiB";
    } else if (code != CURLE_OK) {
        t->failure = describe(*t, code);
    } else if (!t->head_final) {
        end_of_head(*t, true);
    }
    t->finished = true;
    release(*t);
    if (t->mode == Transfer::Mode::whole) {
        if (t->failure) {
            resume(t->on_reply, FetchResult(std::unexpect, TransferError{t->head_final, *t->failure, t->too_large}));
        } else {
            resume(t->on_reply, FetchResult(HttpReply{t->head, std::move(t->body)}));
        }
    } else if (t->on_head) {
        if (t->failure) {
            resume(t->on_head, HeadResult(base::fail(*t->failure)));
        } else {
            resume(t->on_head, HeadResult(t->head));
        }
    }
    if (t->mode == Transfer::Mode::stream) end_pieces(*t);
}

void ApiClient::Impl::run() {
    std::vector<Command> batch;
    for (;;) {
        bool stop = false;
        {
            std::lock_guard lock(queue_mutex);
            batch.swap(queue);
            stop = stopping;
        }
        for (Command& command : batch) command(*this);
        batch.clear();
        if (stop) return;

        int running = 0;
        curl_multi_perform(multi, &running);
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            auto found = active.find(message->easy_handle);
            if (found == active.end()) continue;
            const CURLcode code = message->data.result;
            std::shared_ptr<Transfer> t = found->second;
            finish(t, code);
        }
        // Data has stopped arriving for now: a reader that waits gets what
        // has gathered.
        for (auto& [easy, t] : active) {
            if (t->mode == Transfer::Mode::stream && !t->filling.empty()) offer_piece(*t, true);
        }
        // Sleeps until a socket is ready, libcurl's next time-out is due or
        // a command arrives; with nothing in flight, until a command arrives.
        curl_multi_poll(multi, nullptr, 0, std::numeric_limits<int>::max(), nullptr);
    }
}

// ---------------------------------------------------------------- the handles

struct ResponseStream::Shared {
    std::shared_ptr<ApiClient::Impl> client;
    std::shared_ptr<Transfer> transfer;
};

ResponseStream::ResponseStream(std::shared_ptr<Shared> shared, ReplyHead head)
    : shared_(std::move(shared)), head_(std::move(head)) {}
ResponseStream::ResponseStream(ResponseStream&&) noexcept = default;
ResponseStream& ResponseStream::operator=(ResponseStream&& other) noexcept {
    if (this != &other) {
        ResponseStream gone(std::move(*this));
        shared_ = std::move(other.shared_);
        head_ = std::move(other.head_);
    }
    return *this;
}

ResponseStream::~ResponseStream() {
    if (!shared_) return;
    shared_->client->post([t = shared_->transfer](ApiClient::Impl& impl) {
        if (!t->finished) impl.release(*t);
    });
}

void ResponseStream::give_back(std::string piece) {
    if (!shared_ || piece.capacity() < stream_piece_size) return;
    Transfer& t = *shared_->transfer;
    std::lock_guard lock(t.pieces.mutex);
    // No more than can be in use at once: the ready ones and the one filling.
    if (t.pieces.spare.size() < ready_pieces + 1) t.pieces.spare.push_back(std::move(piece));
}

base::Task<ChunkResult> ResponseStream::next_chunk() {
    std::shared_ptr<Shared> shared = shared_;
    if (!shared) co_return base::fail("the reply stream is closed");
    // A piece that is ready is taken here and now; the network thread is
    // asked for nothing unless the transfer was held for want of room.
    auto start = [shared](Waiter<ChunkResult> waiter) {
        // Once the waiter is out of hand the task may resume on another
        // thread and destroy this closure: from then on only locals are used.
        const std::shared_ptr<Shared> keep = shared;
        Transfer& t = *keep->transfer;
        bool release_hold = false;
        bool waiting = false;
        {
            std::lock_guard lock(t.pieces.mutex);
            if (take_piece(t.pieces, waiter)) {
                release_hold = std::exchange(t.pieces.held, false);
            } else {
                t.pieces.reader = std::move(waiter);
                waiting = true;
            }
        }
        if (release_hold) {
            keep->client->post([t = keep->transfer](ApiClient::Impl&) {
                // libcurl hands the held data back, possibly inside this call.
                if (t->easy && !t->finished) curl_easy_pause(t->easy, CURLPAUSE_CONT);
            });
        } else if (waiting) {
            // The network thread may sleep with a part of a piece gathered.
            keep->client->wake();
        }
    };
    std::optional<ChunkResult> ready;
    {
        Transfer& t = *shared->transfer;
        std::lock_guard lock(t.pieces.mutex);
        if (!t.pieces.ready.empty() && !t.pieces.held) {
            ready.emplace(std::in_place, std::move(t.pieces.ready.front()));
            t.pieces.ready.pop_front();
        }
    }
    if (ready) co_return std::move(*ready);
    auto chunk = wait_for<ChunkResult>(std::move(start));
    co_return co_await std::move(chunk);
}

namespace {

constexpr std::string_view not_built = "the HTTPS client was not built";

// Hands the transfer to the network thread; the awaitable completes with
// what arrives in the transfer's `slot`. The request rides in the transfer,
// so the closures passed between threads hold nothing but shared pointers.
template <class R>
auto start_transfer(std::shared_ptr<ApiClient::Impl> impl, std::shared_ptr<Transfer> t, Waiter<R> Transfer::*slot) {
    return wait_for<R>([impl = std::move(impl), t = std::move(t), slot](Waiter<R> waiter) {
        (*t).*slot = std::move(waiter);
        impl->post([t](ApiClient::Impl& client) { client.begin(t); });
    });
}

// Awaitables are named before `co_await`: g++ 12 destroys some temporaries
// of a `co_await` expression twice.
base::Task<FetchResult> send_with(std::shared_ptr<ApiClient::Impl> impl, HttpRequest request) {
    if (!impl) co_return FetchResult(std::unexpect, TransferError{false, std::string(not_built)});
    auto t = std::make_shared<Transfer>(Transfer::Mode::whole);
    t->request = std::move(request);
    auto reply = start_transfer(impl, t, &Transfer::on_reply);
    co_return co_await std::move(reply);
}

base::Task<base::Result<ResponseStream>> open_with(std::shared_ptr<ApiClient::Impl> impl, HttpRequest request) {
    if (!impl) co_return base::fail(std::string(not_built));
    auto t = std::make_shared<Transfer>(Transfer::Mode::stream);
    t->request = std::move(request);
    auto head_arrives = start_transfer(impl, t, &Transfer::on_head);
    HeadResult head = co_await std::move(head_arrives);
    if (!head) co_return base::fail(std::move(head.error()));
    co_return ResponseStream(std::make_shared<ResponseStream::Shared>(std::move(impl), std::move(t)), std::move(*head));
}

}  // namespace

const std::string& ApiClient::base_url() const {
    static const std::string none;
    return impl_ ? impl_->options.base_url : none;
}

base::Task<FetchResult> ApiClient::send(HttpRequest request) const { return send_with(impl_, std::move(request)); }

base::Task<base::Result<ResponseStream>> ApiClient::open_stream(HttpRequest request) const {
    return open_with(impl_, std::move(request));
}

base::Result<ApiClient> build_api_client() { return build_api_client(ClientOptions{}); }

base::Result<ApiClient> build_api_client(ClientOptions options) {
    auto impl = ApiClient::Impl::create(std::move(options));
    if (!impl) return base::fail("Could not initialise secure networking: " + impl.error());
    return ApiClient(std::move(*impl));
}

}  // namespace zelvo_dock_lib::api
