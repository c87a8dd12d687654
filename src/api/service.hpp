#pragma once
// Requests to the maker's service with a JSON reply, the records the service
// sends beside the catalogue, and the one place where every failure of such
// a request becomes a text for the user.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "api/api_client.hpp"
#include "base/async.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace zelvo_dock_lib::api {

struct ErrorBody {
    std::string code;
    std::string message;

    static constexpr std::string_view json_name = "ErrorBody";
    static constexpr auto json_fields() {
        return std::tuple{base::json::field("code", &ErrorBody::code),
                          base::json::field("message", &ErrorBody::message)};
    }
};

// The body of the service's failed replies.
struct ErrorEnvelope {
    ErrorBody error;

    static constexpr std::string_view json_name = "ErrorEnvelope";
    static constexpr auto json_fields() { return std::tuple{base::json::field("error", &ErrorEnvelope::error)}; }
};

struct DownloadAuthorisation {
    std::string token;          // the bearer token of the installer download
    std::string download_path;  // the installer's path below the base address

    static constexpr std::string_view json_name = "DownloadAuthorisation";
    static constexpr auto json_fields() {
        return std::tuple{base::json::field("token", &DownloadAuthorisation::token),
                          base::json::field("downloadPath", &DownloadAuthorisation::download_path)};
    }
};

inline constexpr std::string_view rate_limited_text = "rate_limited: Please wait a few seconds before trying again.";
inline constexpr std::string_view service_error_text =
    "service_error: The Zelvo service could not complete this request. Please try again.";

// The three texts that wrap the description of a failure.
std::string unreachable_text(std::string_view detail);          // no reply head arrived
std::string incomplete_response_text(std::string_view detail);  // the body was cut off
std::string invalid_response_text(std::string_view detail);     // the body is not the expected JSON

// The text of a reply whose status is not 2xx: 429 is always the rate limit;
// otherwise an error envelope's "code: message", or the general text.
std::string service_error_message(std::uint16_t status, std::string_view body);

// Sends a request to the service (the base address followed by `path`; a
// POST carries `json_body` as JSON) and reads the whole reply. Gives the
// body of a 2xx reply, or the one text of the failure. For a reply read by
// a reader of its own; wrap that reader's error with invalid_response_text.
base::Task<base::Result<std::string>> service_request(ApiClient client, std::string method, std::string path,
                                                      std::string json_body = {});

namespace detail {

template <class Reply>
base::Result<Reply> read_reply(std::string_view body) {
    auto reply = base::json::read<Reply>(body);
    if (!reply) return base::fail(invalid_response_text(reply.error()));
    return reply;
}

}  // namespace detail

// POSTs `body` as compact JSON to the service's `path` and reads the reply as
// a `Reply` record. Fails with exactly one text.
template <class Reply, class Body>
base::Task<base::Result<Reply>> post_json(ApiClient client, std::string path, Body body) {
    std::string json = base::json::write(body);
    // Awaitables are named first: g++ 12 mishandles some temporaries of a
    // `co_await` expression.
    auto request = service_request(std::move(client), "POST", std::move(path), std::move(json));
    auto text = co_await std::move(request);
    if (!text) co_return base::fail(std::move(text.error()));
    co_return detail::read_reply<Reply>(*text);
}

// GETs the service's `path` and reads the reply as a `Reply` record, by the
// same steps and with the same texts as `post_json`.
template <class Reply>
base::Task<base::Result<Reply>> get_json(ApiClient client, std::string path) {
    auto request = service_request(std::move(client), "GET", std::move(path));
    auto text = co_await std::move(request);
    if (!text) co_return base::fail(std::move(text.error()));
    co_return detail::read_reply<Reply>(*text);
}

}  // namespace zelvo_dock_lib::api
