#pragma once
// The compiled-in application configuration: identity, the one window, the
// page's content security policy, the grant of framework operations, the
// deep-link scheme, the window icon and the table of embedded front-end
// files. Every value is a constant of the build.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "framework/framework.hpp"
#include "zelvo/build_config.hpp"

namespace zelvo_dock_lib::app {

inline constexpr std::string_view product_name = "Zelvo Dock";
inline constexpr std::string_view app_version = zelvo::build::version;
inline constexpr std::string_view app_identifier = "com.zelvoaudio.dock";
inline constexpr std::string_view main_window_label = "main";
inline constexpr std::string_view deep_link_scheme = "zelvodock";

// Carried beside the identity; the version is the parsed form of the
// configured version text.
struct PackageInfo {
    std::string_view name = "Zelvo Dock";
    unsigned major = zelvo::build::version_major, minor = zelvo::build::version_minor,
             patch = zelvo::build::version_patch;
    std::string_view authors = "Zelvo Audio";
    std::string_view description = "Zelvo Dock desktop application";
    std::string_view package_name = "zelvo-dock";
};
inline constexpr PackageInfo package_info{};

// The table of embedded front-end files, made by the build's embed step: a
// value of fixed size that refers to static data only.
struct EmbeddedFrontend {
    framework::EmbeddedAssets assets;
    // The content security policy's hashes of the page's script bundle.
    std::span<const std::string_view> script_hashes;
};

// Defined by the file that the embed step generates; linked into the
// program only.
EmbeddedFrontend embedded_frontend();

// The content security policy before the framework's additions.
std::string content_security_policy();

// The whole configuration. Touches no file, setting or global state.
framework::Context build_generated_context(EmbeddedFrontend table);

// The work of the configuration thread: the configuration, or nothing when
// building it failed.
std::optional<framework::Context> create_context_on_thread(EmbeddedFrontend table);

}  // namespace zelvo_dock_lib::app
