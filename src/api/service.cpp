#include "api/service.hpp"

namespace zelvo_dock_lib::api {

std::string unreachable_text(std::string_view detail) {
    return "The Zelvo service could not be reached: " + std::string(detail);
}

std::string incomplete_response_text(std::string_view detail) {
    return "Zelvo Audio returned an incomplete response: " + std::string(detail);
}

std::string invalid_response_text(std::string_view detail) {
    return "Zelvo Audio returned an invalid response: " + std::string(detail);
}

std::string service_error_message(std::uint16_t status, std::string_view body) {
    if (status == 429) return std::string(rate_limited_text);
    if (auto envelope = base::json::read<ErrorEnvelope>(body)) {
        return envelope->error.code + ": " + envelope->error.message;
    }
    return std::string(service_error_text);
}

base::Task<base::Result<std::string>> service_request(ApiClient client, std::string method, std::string path,
                                                      std::string json_body) {
    HttpRequest request;
    request.method = std::move(method);
    request.url = client.base_url() + path;
    if (request.method == "POST") {
        request.headers.push_back("Content-Type: application/json");
        request.body = std::move(json_body);
    }
    auto sending = client.send(std::move(request));
    auto reply = co_await std::move(sending);
    if (!reply) {
        const TransferError& error = reply.error();
        if (error.too_large) co_return base::fail(invalid_response_text(error.description));
        co_return base::fail(error.head_received ? incomplete_response_text(error.description)
                                                 : unreachable_text(error.description));
    }
    const std::uint16_t status = reply->head.status;
    if (status < 200 || status > 299) co_return base::fail(service_error_message(status, reply->body));
    co_return std::move(reply->body);
}

}  // namespace zelvo_dock_lib::api
