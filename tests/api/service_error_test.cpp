// The texts of the service's failed replies, and the reply records, without
// any network.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "api/api_client.hpp"
#include "api/service.hpp"

namespace {

namespace api = zelvo_dock_lib::api;

const std::string rate_limited = "rate_limited: Please wait a few seconds before trying again.";
const std::string general = "service_error: The Zelvo service could not complete this request. Please try again.";
const std::string envelope = R"({"error":{"code":"maintenance","message":"Back soon."}})";

struct ErrorCase {
    const char* name;
    std::uint16_t status;
    std::string body;
    std::string text;
};

class ServiceErrorMessage : public testing::TestWithParam<ErrorCase> {};

TEST_P(ServiceErrorMessage, GivesTheTextOfTheReply) {
    EXPECT_EQ(api::service_error_message(GetParam().status, GetParam().body), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ServiceErrorMessage,
    testing::Values(
        ErrorCase{"RateLimitIgnoresEnvelope", 429, envelope, rate_limited},
        ErrorCase{"RateLimitWithoutBody", 429, "", rate_limited},
        ErrorCase{"Envelope", 500, envelope, "maintenance: Back soon."},
        ErrorCase{"EnvelopeWithLineFeed", 500, envelope + "\n", "maintenance: Back soon."},
        ErrorCase{"EnvelopeInWhiteSpace", 503, " \t\r\n" + envelope + " \r\n\t", "maintenance: Back soon."},
        ErrorCase{"EnvelopeOnClientError", 400, envelope, "maintenance: Back soon."},
        ErrorCase{"ExtraKeyBesideCode", 500, R"({"error":{"code":"a","extra":[1,{"x":null}],"message":"b"}})", "a: b"},
        ErrorCase{"ExtraKeyBesideError", 500, R"({"trace":"x","error":{"code":"a","message":"b"},"n":1.5})", "a: b"},
        ErrorCase{"EmptyCodeAndMessage", 500, R"({"error":{"code":"","message":""}})", ": "},
        ErrorCase{"TextsAsTheyStand", 502, R"({"error":{"code":" c ","message":"caf\u00e9\n"}})", " c : café\n"},
        ErrorCase{"MissingMessage", 500, R"({"error":{"code":"a"}})", general},
        ErrorCase{"NumberAsCode", 500, R"({"error":{"code":1,"message":"b"}})", general},
        ErrorCase{"NullMessage", 500, R"({"error":{"code":"a","message":null}})", general},
        ErrorCase{"RepeatedKey", 500, R"({"error":{"code":"a","code":"b","message":"c"}})", general},
        ErrorCase{"CharacterAfterEnvelope", 500, envelope + "x", general},
        ErrorCase{"SecondValueAfterEnvelope", 500, envelope + "{}", general},
        ErrorCase{"ByteOrderMark", 500, "\xEF\xBB\xBF" + envelope, general},
        ErrorCase{"ErrorNotAnObject", 500, R"({"error":"down"})", general},
        ErrorCase{"EmptyBody", 404, "", general},
        ErrorCase{"HtmlBody", 404, "<html><body>Not Found</body></html>", general},
        ErrorCase{"TruncatedEnvelope", 500, envelope.substr(0, 20), general},
        ErrorCase{"NullBody", 500, "null", general}),
    [](const testing::TestParamInfo<ErrorCase>& tested) { return std::string(tested.param.name); });

TEST(HttpStatusText, GivesTheStandardReasonPhrase) {
    const std::pair<std::uint16_t, const char*> cases[] = {
        {200, "200 OK"},
        {204, "204 No Content"},
        {206, "206 Partial Content"},
        {404, "404 Not Found"},
        {429, "429 Too Many Requests"},
        {511, "511 Network Authentication Required"},
        {299, "299 <unknown status code>"},
        {0, "0 <unknown status code>"},
    };
    for (const auto& [status, text] : cases) EXPECT_EQ(api::http_status_text(status), text);
}

TEST(Records, NameThemselvesInReaderErrors) {
    auto missing = api::detail::read_reply<api::DownloadAuthorisation>(R"({"downloadPath":"/downloads/a"})");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("Zelvo Audio returned an invalid response: ")) << missing.error();
    EXPECT_NE(missing.error().find("token"), std::string::npos) << missing.error();

    auto wrong = api::detail::read_reply<api::ErrorEnvelope>("[]");
    ASSERT_FALSE(wrong);
    auto not_object = api::detail::read_reply<api::DownloadAuthorisation>("7");
    ASSERT_FALSE(not_object);
    EXPECT_NE(not_object.error().find("struct DownloadAuthorisation"), std::string::npos) << not_object.error();
}

}  // namespace
