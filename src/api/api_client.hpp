#pragma once
// The one HTTPS client of the program, shared by every request to the maker's
// service. A cheap handle: copies share one connection pool and one network
// thread, and it may be used from many tasks at once.
//
// Requests never block a thread of the async runtime: the transfers run on
// the client's own thread and each awaiting task is resumed on its own
// executor when its result is ready.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async.hpp"
#include "base/result.hpp"

namespace zelvo_dock_lib::api {

// How the client is built. The program uses the defaults; tests point it at
// a local service and shorten the time-outs.
// The largest reply body the client reads whole into memory: far above any
// catalogue or authorisation, far below what would strain the machine.
inline constexpr std::size_t reply_body_limit = 16 * 1024 * 1024;

// The largest piece in which a streamed body is handed over.
inline constexpr std::size_t stream_piece_size = 1024 * 1024;

struct ClientOptions {
    // Every request address is this followed directly by a path that begins
    // with "/". Defaults to the build's base address of the service; a test
    // build takes ZELVO_TEST_SERVICE_URL instead when it is set.
    std::string base_url;
    // Opening a connection, the TLS handshake included.
    std::chrono::milliseconds connect_timeout{10'000};
    // From the start of connecting until the last byte of the reply body.
    std::chrono::milliseconds request_timeout{30'000};

    ClientOptions();
};

struct HttpRequest {
    std::string method = "GET";  // "GET" or "POST"
    // The full address. It goes out as the URL parser serialises it (a blank
    // percent-encoded, tabs and line breaks dropped); one that is no URL
    // fails before anything is sent.
    std::string url;
    // Extra header lines, "Name: value", sent beside the client's defaults.
    std::vector<std::string> headers;
    std::string body;  // sent with POST
};

// The head of the final reply, after the redirects the client followed.
struct ReplyHead {
    std::uint16_t status = 0;
    std::string reason_phrase;  // as the server sent it
    std::optional<std::uint64_t> content_length;
};

// A reply read whole.
struct HttpReply {
    ReplyHead head;
    std::string body;
};

// Why a transfer failed: the client's own description of the failure, and
// whether the head of the final reply had arrived before it (a body cut off)
// or not (the service could not be reached).
struct TransferError {
    bool head_received = false;
    std::string description;
    // The body went past reply_body_limit and was not read further.
    bool too_large = false;
};

// A reply whose body is read piece by piece. The next piece is read from the
// network only when it is asked for, so a slow reader holds the sender back
// and memory stays bounded. Destroying the stream abandons the transfer.
class ResponseStream {
public:
    struct Shared;
    ResponseStream(std::shared_ptr<Shared> shared, ReplyHead head);
    ResponseStream(ResponseStream&&) noexcept;
    ResponseStream& operator=(ResponseStream&&) noexcept;
    ResponseStream(const ResponseStream&) = delete;
    ResponseStream& operator=(const ResponseStream&) = delete;
    ~ResponseStream();

    const ReplyHead& head() const { return head_; }
    std::uint16_t status() const { return head_.status; }
    const std::string& reason_phrase() const { return head_.reason_phrase; }
    // The length the reply declared in advance, when it declared one.
    std::optional<std::uint64_t> content_length() const { return head_.content_length; }

    // The next piece of the body (at most stream_piece_size), nothing at its end,
    // or the client's description of why reading failed. Call it again only
    // after the previous call has finished.
    base::Task<base::Result<std::optional<std::string>>> next_chunk();
    // Hands back a piece the reader is done with, so that its memory gathers
    // a later piece. Optional; any thread, at any time.
    void give_back(std::string piece);

private:
    std::shared_ptr<Shared> shared_;
    ReplyHead head_;
};

class ApiClient {
public:
    struct Impl;
    ApiClient() = default;
    explicit ApiClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    Impl* impl() const { return impl_.get(); }

    // The service's base address; request addresses are this plus a path.
    const std::string& base_url() const;

    // Sends the request and reads the whole reply into memory. Fails when
    // the transfer fails or the body exceeds reply_body_limit; any status is
    // a reply.
    base::Task<std::expected<HttpReply, TransferError>> send(HttpRequest request) const;

    // Sends the request and gives the reply once the head of the final reply
    // has arrived; the body follows through the stream. Fails with the
    // client's description when no reply head arrives.
    base::Task<base::Result<ResponseStream>> open_stream(HttpRequest request) const;

private:
    std::shared_ptr<Impl> impl_;
};

// Builds the shared client, or gives the error text of why it cannot be built.
base::Result<ApiClient> build_api_client();
base::Result<ApiClient> build_api_client(ClientOptions options);

// The status code with its standard reason phrase, such as "404 Not Found";
// a code without one gives "<unknown status code>" in its place.
std::string http_status_text(std::uint16_t status);

}  // namespace zelvo_dock_lib::api
