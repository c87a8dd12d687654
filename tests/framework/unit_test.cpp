// The framework's portable parts: serving embedded files, Brotli decoding,
// the permission layer, the one-answer rule of page calls, deep links, and
// the refusal to start without a display.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "framework/brotli_encode.hpp"
#include "framework/core.hpp"
#include "framework/deep_link.hpp"
#include "framework/permissions.hpp"
#include "framework/serving.hpp"

namespace {

using framework_test::brotli_encode;

const std::string png_bytes = std::string("\x89PNG\r\n\x1a\n", 8) + "rest of a png";
const std::string jpeg_bytes = std::string("\xff\xd8\xff\xe0", 4) + "rest of a jpeg";
const std::string ttf_bytes = std::string("\x00\x01\x00\x00\x00\x10", 6) + "tables";
const std::string otf_bytes = std::string("OTTO\x00\x0b", 6) + "tables";

// An embedded-file table built from plain texts, as a program's build does.
class AssetTable {
public:
    AssetTable(std::initializer_list<std::pair<std::string, std::string>> files) {
        for (const auto& [key, bytes] : files) {
            keys_.push_back(key);
            streams_.push_back(brotli_encode(bytes));
        }
        for (std::size_t i = 0; i < keys_.size(); ++i) {
            assets_.push_back({keys_[i], streams_[i]});
        }
    }
    framework::EmbeddedAssets table() const { return {assets_}; }
    void cut_short(std::size_t index) {
        streams_[index].resize(streams_[index].size() / 2);
        assets_[index].brotli = streams_[index];
    }

private:
    std::vector<std::string> keys_;
    std::vector<std::vector<std::uint8_t>> streams_;
    std::vector<framework::EmbeddedAsset> assets_;
};

const AssetTable site = {
    {"/index.html", "<!doctype html><p>home</p>"},
    {"/assets/app.js", "export const x = 1;"},
    {"/assets/style.css", "body { color: red; }"},
    {"/docs.html", "<p>docs</p>"},
    {"/guide/index.html", "<p>guide</p>"},
    {"/img.png", png_bytes},
    {"/photo.png", jpeg_bytes},
    {"/font.ttf", ttf_bytes},
    {"/font.otf", otf_bytes},
    {"/data.json", "{}"},
    {"/a b.txt", "spaced"},
    {"/\xC3\xA9.txt", "accented"},
    {"/blob.bin", "true story"},
};

const framework::SecurityPolicy policy = {
    "default-src 'self'; img-src 'self' asset:",
    {"'sha256-bundle='"},
    {{"/index.html", {"'sha256-page='"}}},
};

struct ServeCase {
    std::string path;
    std::string key;
    std::string media_type;
    bool with_policy;
};

TEST(ServingTest, RequestPathsResolveToKeysTypesAndPolicy) {
    const std::vector<ServeCase> cases = {
        {"/", "/index.html", "text/html", true},
        {"", "/index.html", "text/html", true},
        {"/index.html", "/index.html", "text/html", true},
        {"/assets/app.js", "/assets/app.js", "text/javascript", false},
        {"/assets/app.js/", "/assets/app.js", "text/javascript", false},
        {"/assets/style.css", "/assets/style.css", "text/css", false},
        {"/docs", "/docs.html", "text/html", true},
        {"/guide", "/guide/index.html", "text/html", true},
        {"/guide/", "/guide/index.html", "text/html", true},
        {"/missing", "/index.html", "text/html", true},
        {"/ASSETS/app.js", "/index.html", "text/html", true},
        {"//assets/app.js", "/index.html", "text/html", true},
        {"/img.png", "/img.png", "image/png", false},
        {"/photo.png", "/photo.png", "image/jpeg", false},
        {"/font.ttf", "/font.ttf", "application/font-sfnt", false},
        {"/font.otf", "/font.otf", "application/font-sfnt", false},
        {"/data.json", "/data.json", "application/json", false},
        {"/a%20b.txt", "/a b.txt", "text/plain", false},
        {"/%C3%A9.txt", "/\xC3\xA9.txt", "text/plain", false},
        {"/%c3%a9.txt", "/\xC3\xA9.txt", "text/plain", false},
        {"/blob.bin", "/blob.bin", "application/octet-stream", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("request " + c.path);
        auto served = framework::serve_request(site.table(), policy, c.path);
        EXPECT_EQ(served.status, 200);
        EXPECT_EQ(served.key, c.key);
        EXPECT_EQ(served.media_type, c.media_type);
        EXPECT_EQ(served.content_security_policy.has_value(), c.with_policy);
    }
}

TEST(ServingTest, RequestKeyDecodesAndReplacesIllFormedText) {
    EXPECT_EQ(framework::request_key("/%FF.txt"), "/\xEF\xBF\xBD.txt");
    EXPECT_EQ(framework::request_key("/100%"), "/100%");
    EXPECT_EQ(framework::request_key("/%2"), "/%2");
    EXPECT_EQ(framework::request_key("/a%2Fb"), "/a/b");
}

TEST(ServingTest, ServedBodyIsTheDecodedFile) {
    auto served = framework::serve_request(site.table(), policy, "/assets/app.js");
    EXPECT_EQ(std::string(served.body.begin(), served.body.end()), "export const x = 1;");
}

TEST(ServingTest, MissingPageAndBrokenStreamFail) {
    AssetTable no_page = {{"/app.js", "x"}};
    EXPECT_EQ(framework::serve_request(no_page.table(), policy, "/other").status, 404);
    AssetTable broken = {{"/index.html", std::string(4000, 'a') + "<p>end</p>"}};
    broken.cut_short(0);
    EXPECT_EQ(framework::serve_request(broken.table(), policy, "/").status, 500);
}

TEST(ServingTest, PolicyAddsScriptSourceOfSelfAndHashes) {
    EXPECT_EQ(framework::policy_for(policy, "/index.html"),
              "default-src 'self'; img-src 'self' asset:; script-src 'self' 'sha256-bundle=' 'sha256-page='");
    EXPECT_EQ(framework::policy_for(policy, "/docs.html"),
              "default-src 'self'; img-src 'self' asset:; script-src 'self' 'sha256-bundle='");
    EXPECT_EQ(framework::policy_for(policy, "/app.js"), std::nullopt);

    framework::SecurityPolicy own_script_src = {"script-src 'self' 'wasm-unsafe-eval'; default-src 'none'",
                                                {"'sha256-x='"}, {}};
    EXPECT_EQ(framework::policy_for(own_script_src, "/index.html"),
              "script-src 'self' 'wasm-unsafe-eval' 'sha256-x='; default-src 'none'");
    EXPECT_EQ(framework::policy_for(framework::SecurityPolicy{}, "/index.html"), std::nullopt);
}

TEST(ServingTest, OwnOriginUrls) {
    EXPECT_TRUE(framework::is_own_origin_url("app://localhost"));
    EXPECT_TRUE(framework::is_own_origin_url("app://localhost/index.html"));
    EXPECT_TRUE(framework::is_own_origin_url("app://localhost?x"));
    EXPECT_FALSE(framework::is_own_origin_url("app://localhost.example/"));
    EXPECT_FALSE(framework::is_own_origin_url("app://localhost:8080/"));
    EXPECT_FALSE(framework::is_own_origin_url("http://localhost/"));
    EXPECT_FALSE(framework::is_own_origin_url("about:blank"));
}

// ---------------------------------------------------------------- Brotli

TEST(BrotliTest, RoundTripAndBrokenStreams) {
    std::string large;
    for (unsigned i = 0; i < 300000; ++i) {
        large.push_back(static_cast<char>((i * 7919U) % 251U));
    }
    for (const std::string& original : {std::string(), std::string("hello"), large}) {
        auto stream = brotli_encode(original);
        auto decoded = framework::brotli_decode(stream);
        ASSERT_TRUE(decoded) << decoded.error();
        EXPECT_EQ(std::string(decoded->begin(), decoded->end()), original);
    }
    auto stream = brotli_encode(large);
    auto cut = std::vector<std::uint8_t>(stream.begin(), stream.begin() + static_cast<long>(stream.size() / 2));
    EXPECT_FALSE(framework::brotli_decode(cut));
    auto extended = stream;
    extended.push_back(0);
    EXPECT_FALSE(framework::brotli_decode(extended));
    std::vector<std::uint8_t> garbage = {0xff, 0xff, 0xff, 0xff};
    EXPECT_FALSE(framework::brotli_decode(garbage));
}

// ---------------------------------------------------------------- permissions

framework::PermissionGrant resolve(std::vector<framework::Capability> capabilities) {
    auto grant = framework::PermissionGrant::resolve(capabilities);
    EXPECT_TRUE(grant) << grant.error();
    return grant ? *grant : framework::PermissionGrant{};
}

TEST(PermissionTest, OneGrantForMainAndOwnPages) {
    auto grant = resolve({{"default",
                           {"main"},
                           {"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
                            "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
                            "core:tray:default", "deep-link:default", "deep-link:allow-register"},
                           true}});
    struct Case {
        std::string window;
        bool own;
        std::string operation;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"main", true, "plugin:event|listen", true},
        {"main", true, "plugin:event|unlisten", true},
        {"main", true, "plugin:window|start_dragging", true},
        {"main", true, "plugin:app|version", true},
        {"main", true, "plugin:app|name", true},
        {"main", true, "plugin:deep-link|get_current", false},
        {"main", true, "plugin:deep-link|register", false},
        {"main", true, "plugin:deep-link|unregister", false},
        {"main", true, "plugin:deep-link|is_registered", false},
        {"main", true, "plugin:window|close", false},
        {"main", true, "plugin:event|listen ", false},
        {"main", true, "get_settings", false},
        {"main", false, "plugin:event|listen", false},
        {"Main", true, "plugin:event|listen", false},
        {"other", true, "plugin:window|start_dragging", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.window + (c.own ? " own " : " foreign ") + c.operation);
        EXPECT_EQ(grant.allows(c.window, c.own, c.operation), c.allowed);
    }
    EXPECT_TRUE(grant.reaches("main", true));
    EXPECT_FALSE(grant.reaches("main", false));
    EXPECT_FALSE(grant.reaches("other", true));
}

TEST(PermissionTest, DenialsAndPatterns) {
    auto grant = resolve({{"narrow", {"tool-*"}, {"core:event:default", "core:event:deny-unlisten"}, true},
                          {"remote", {"*"}, {"core:window:default"}, false}});
    EXPECT_TRUE(grant.allows("tool-a", true, "plugin:event|listen"));
    EXPECT_FALSE(grant.allows("tool-a", true, "plugin:event|unlisten"));
    EXPECT_FALSE(grant.allows("main", true, "plugin:event|listen"));
    EXPECT_FALSE(grant.allows("main", true, "plugin:window|start_dragging"));
    EXPECT_EQ(grant.granted_to("tool-x"), std::vector<std::string>{"plugin:event|listen"});

    EXPECT_TRUE(framework::window_pattern_matches("*", "anything"));
    EXPECT_TRUE(framework::window_pattern_matches("ma?n", "main"));
    EXPECT_TRUE(framework::window_pattern_matches("m*n*", "main"));
    EXPECT_FALSE(framework::window_pattern_matches("main", "main2"));
    EXPECT_FALSE(framework::window_pattern_matches("", "main"));
}

TEST(PermissionTest, UnknownIdentifiersFail) {
    for (const std::string identifier : {"core:nope:default", "core:event:allow-nope", "core:event", "anything",
                                         "core:deep-link:default", "deep-link:allow-nope"}) {
        SCOPED_TRACE(identifier);
        std::vector<framework::Capability> capabilities = {{"c", {"main"}, {identifier}, true}};
        auto grant = framework::PermissionGrant::resolve(capabilities);
        ASSERT_FALSE(grant);
        EXPECT_EQ(grant.error(), "Unknown permission " + identifier + ".");
    }
}

// ---------------------------------------------------------------- one answer per call

struct Answers {
    std::vector<std::pair<bool, std::string>> got;
    framework::Invoke call(std::string command) {
        return framework::Invoke(std::move(command), "main", "{}",
                                 [this](bool ok, std::string body) { got.emplace_back(ok, std::move(body)); });
    }
};

TEST(InvokeTest, EveryCallGetsExactlyOneAnswer) {
    Answers answers;
    {
        auto call = answers.call("a");
        call.resolve(R"({"b":1,"a":2})");
        call.reject("late");
        call.resolve("1");
    }
    { auto call = answers.call("b"); }
    {
        auto call = answers.call("c");
        framework::Invoke moved = std::move(call);
        moved.reject("plain text");
    }
    {
        auto first = answers.call("d");
        first = answers.call("e");
        first.resolve("");
    }
    using Answer = std::pair<bool, std::string>;
    EXPECT_EQ(answers.got, (std::vector<Answer>{{true, R"({"b":1,"a":2})"},
                                                {false, "The command b ended without an answer."},
                                                {false, "plain text"},
                                                {false, "The command d ended without an answer."},
                                                {true, "null"}}));
    EXPECT_EQ(framework::command_not_found_text("Get_settings"), "Command Get_settings not found");
}

// ---------------------------------------------------------------- deep links

TEST(DeepLinkTest, LinksOfConfiguredSchemes) {
    const std::vector<std::string> schemes = {"myapp"};
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"myapp://open?x=1", "myapp://open?x=1"},
        {"MyApp://Open", "myapp://Open"},
        {"  myapp://x \n", "myapp://x"},
        {"my\tapp://x", "myapp://x"},
        {"myapp:x", "myapp:x"},
        {"https://example.com", std::nullopt},
        {"myapp", std::nullopt},
        {"1myapp://x", std::nullopt},
        {"my_app://x", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [argument, expected] : cases) {
        SCOPED_TRACE(argument);
        EXPECT_EQ(framework::deep_link_url(argument, schemes), expected);
    }
}

TEST(DeepLinkTest, OnlyASingleLinkArgumentBecomesCurrentAndIsAnnounced) {
    auto core = std::make_shared<framework::detail::AppCore>();
    core->context.deep_link_schemes = {"myapp"};
    framework::detail::DeepLinkFacility facility;
    ASSERT_TRUE(facility.start(framework::AppHandle(core), {"/bin/app", "myapp://start"}));
    EXPECT_EQ(facility.current(), std::vector<std::string>{"myapp://start"});

    std::vector<std::vector<std::string>> notices;
    facility.subscribe([&](std::vector<std::string> urls) { notices.push_back(std::move(urls)); });
    facility.take_arguments({"/bin/app"});
    facility.take_arguments({"/bin/app", "myapp://a", "myapp://b"});
    facility.take_arguments({"/bin/app", "https://example.com"});
    facility.take_arguments({"/bin/app", "myapp://later"});
    EXPECT_EQ(notices, (std::vector<std::vector<std::string>>{{"myapp://later"}}));
    EXPECT_EQ(facility.current(), std::vector<std::string>{"myapp://later"});
}

// ---------------------------------------------------------------- handles without a running loop

TEST(AppHandleTest, SendsNothingWithoutALoop) {
    framework::AppHandle empty;
    EXPECT_FALSE(empty.emit("tick", "{}"));
    EXPECT_FALSE(empty.run_on_main_thread([] {}));
    auto core = std::make_shared<framework::detail::AppCore>();
    framework::AppHandle idle(core);
    EXPECT_FALSE(idle.emit("tick", "{}"));
    EXPECT_FALSE(idle.deep_link().current());
    for (const std::string name : {"", "bad name", "quote\"", "dock-operation", "deep-link://new-url"}) {
        EXPECT_EQ(framework::detail::is_valid_event_name(name), name.starts_with("d")) << name;
    }
}

TEST(RunTest, FailsWithoutADisplay) {
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    framework::Context context;
    context.windows.push_back(framework::WindowConfig{});
    std::string program = "framework_unit_test";
    char* argv[] = {program.data(), nullptr};
    auto result = framework::Builder().run(std::move(context), 1, argv);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "The windowing system could not be initialised: no display is available.");
}

TEST(RunTest, FailsOnAnUnknownPermission) {
    framework::Context context;
    context.capabilities.push_back({"c", {"main"}, {"core:nothing:default"}, true});
    std::string program = "framework_unit_test";
    char* argv[] = {program.data(), nullptr};
    auto result = framework::Builder().run(std::move(context), 1, argv);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Unknown permission core:nothing:default.");
}

}  // namespace
