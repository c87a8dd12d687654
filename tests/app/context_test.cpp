#include "app/context.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "framework/serving.hpp"
#include "zelvo/build_config.hpp"

namespace app = zelvo_dock_lib::app;

namespace {

std::optional<std::string> decode_brotli(std::span<const std::uint8_t> stream) {
    auto bytes = framework::brotli_decode(stream);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

std::string policy_hash(std::string_view content) {
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_Digest(content.data(), content.size(), digest, &length, EVP_sha256(), nullptr);
    unsigned char base64[64] = {};
    EVP_EncodeBlock(base64, digest, static_cast<int>(length));
    return "'sha256-" + std::string(reinterpret_cast<char*>(base64)) + "'";
}

const std::uint8_t stream_bytes[] = {1, 2, 3};
const framework::EmbeddedAsset test_files[] = {{"/index.html", stream_bytes}};
const std::string_view test_hashes[] = {"'sha256-AAAA'"};
const app::EmbeddedFrontend test_table{framework::EmbeddedAssets{test_files}, test_hashes};

TEST(GeneratedContext, HoldsTheIdentityWindowAndDeepLinkScheme) {
    const framework::Context context = app::build_generated_context(test_table);
    EXPECT_EQ(context.product_name, "Zelvo Dock");
    EXPECT_EQ(context.version, "1.6.5");
    EXPECT_EQ(context.version, zelvo::build::version);
    EXPECT_EQ(context.identifier, "com.zelvoaudio.dock");
    EXPECT_EQ(context.deep_link_schemes, std::vector<std::string>{"zelvodock"});

    ASSERT_EQ(context.windows.size(), 1u);
    const framework::WindowConfig& window = context.windows.front();
    EXPECT_EQ(window.label, "main");
    EXPECT_EQ(window.url, "index.html");
    EXPECT_EQ(window.title, "Zelvo Dock");
    EXPECT_EQ(window.width, 1100);
    EXPECT_EQ(window.height, 780);
    EXPECT_EQ(window.min_width, 780);
    EXPECT_EQ(window.min_height, 580);
    EXPECT_FALSE(window.center);
    EXPECT_TRUE(window.resizable && window.decorated && window.visible && window.focus && window.drag_drop_enabled);
    EXPECT_FALSE(window.zoom_hotkeys_enabled);
}

TEST(GeneratedContext, HoldsThePolicyTheGrantTheIconAndTheTable) {
    const framework::Context context = app::build_generated_context(test_table);
    EXPECT_EQ(context.security.content_security_policy,
              "default-src 'self'; img-src 'self' asset: app://localhost; style-src 'self' 'unsafe-inline'; "
              "font-src 'self'; connect-src ipc: app://localhost");
    EXPECT_EQ(context.security.script_hashes, std::vector<std::string>{"'sha256-AAAA'"});

    ASSERT_EQ(context.capabilities.size(), 1u);
    const framework::Capability& grant = context.capabilities.front();
    EXPECT_EQ(grant.windows, std::vector<std::string>{"main"});
    EXPECT_TRUE(grant.local);
    EXPECT_THAT(grant.permissions,
                testing::ElementsAre("core:path:default", "core:event:default", "core:window:default",
                                     "core:webview:default", "core:app:default", "core:image:default",
                                     "core:resources:default", "core:menu:default", "core:tray:default"));

    EXPECT_EQ(context.icon.width, 32);
    EXPECT_EQ(context.icon.height, 32);
    ASSERT_EQ(context.icon.rgba.size(), 4096u);
    // Transparent corners, an opaque middle.
    EXPECT_EQ(context.icon.rgba[3], 0);
    EXPECT_EQ(context.icon.rgba[(16 * 32 + 16) * 4 + 3], 255);

    ASSERT_EQ(context.assets.files.size(), 1u);
    EXPECT_EQ(context.assets.files.data(), test_files);
}

TEST(GeneratedContext, PackageInformationCarriesTheBuildsVersion) {
    EXPECT_EQ(app::package_info.name, "Zelvo Dock");
    EXPECT_EQ(app::package_info.package_name, "zelvo-dock");
    EXPECT_EQ(std::to_string(app::package_info.major) + "." + std::to_string(app::package_info.minor) + "." +
                  std::to_string(app::package_info.patch),
              zelvo::build::version);
}

TEST(CreateContextOnThread, GivesTheWholeConfiguration) {
    const auto context = app::create_context_on_thread(test_table);
    ASSERT_TRUE(context.has_value());
    EXPECT_EQ(context->windows.size(), 1u);
}

// The table that the build's embed step produced from the front end.
TEST(EmbeddedFrontend, EveryEntryDecodesAndThePolicyHashesTheLoadedScript) {
    const app::EmbeddedFrontend table = app::embedded_frontend();
    std::map<std::string, std::string> files;
    for (const framework::EmbeddedAsset& asset : table.assets.files) {
        SCOPED_TRACE(std::string(asset.key));
        ASSERT_TRUE(asset.key.starts_with("/"));
        const auto content = decode_brotli(asset.brotli);
        ASSERT_TRUE(content.has_value()) << "not one complete Brotli stream";
        EXPECT_TRUE(files.emplace(asset.key, *content).second) << "key given twice";
    }
    ASSERT_TRUE(files.contains("/index.html"));

    const std::string& page = files["/index.html"];
    const std::regex module_script(R"re(<script type="module" crossorigin src="([^"]+)"></script>)re");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(page, match, module_script)) << page;
    ASSERT_TRUE(files.contains(match[1].str())) << match[1].str();
    EXPECT_EQ(page.find("<script"), page.rfind("<script")) << "one script, loaded from its file";
    ASSERT_EQ(table.script_hashes.size(), 1u);
    EXPECT_EQ(table.script_hashes.front(), policy_hash(files[match[1].str()]));
}

}  // namespace
