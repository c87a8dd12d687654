#include "app/context.hpp"

#include <array>
#include <exception>
#include <string>
#include <utility>

#include "app/program_icon.hpp"
#include "zelvo/build_config.hpp"

namespace zelvo_dock_lib::app {
namespace {

constexpr int icon_size = 32;
constexpr auto icon_pixels = draw_program_icon<icon_size>();
static_assert(icon_pixels.size() == 4096);

// The framework's default permission sets of its core modules: the page may
// query, listen and emit, do path arithmetic, handle images and menus, and
// query and drag windows. The deep-link facility's operations stay ungranted.
constexpr std::string_view granted_permission_sets[] = {
    "core:path:default",      "core:event:default", "core:window:default",
    "core:webview:default",   "core:app:default",   "core:image:default",
    "core:resources:default", "core:menu:default",  "core:tray:default",
};

std::string join(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (const std::string_view part : parts) {
        if (!out.empty()) out += ' ';
        out += part;
    }
    return out;
}

}  // namespace

std::string content_security_policy() {
    // The framework serves its files and answers the page's commands on its
    // own origin, so that origin stands where the page must reach it.
    const std::string_view own = framework::own_origin;
    return join({"default-src", "'self'"}) + "; " + join({"img-src", "'self'", "asset:", own}) + "; " +
           join({"style-src", "'self'", "'unsafe-inline'"}) + "; " + join({"font-src", "'self'"}) + "; " +
           join({"connect-src", "ipc:", own});
}

framework::Context build_generated_context(EmbeddedFrontend table) {
    framework::Context context;
    context.product_name = product_name;
    context.version = app_version;
    context.identifier = app_identifier;

    framework::WindowConfig window;
    window.label = main_window_label;
    window.url = "index.html";
    window.title = "Zelvo Dock";
    window.width = 1100;
    window.height = 780;
    window.min_width = 780;
    window.min_height = 580;
    window.center = false;
    window.resizable = true;
    window.decorated = true;
    window.visible = true;
    window.focus = true;
    window.zoom_hotkeys_enabled = false;
    window.drag_drop_enabled = true;
    context.windows.push_back(std::move(window));

    context.security.content_security_policy = content_security_policy();
    context.security.script_hashes.assign(table.script_hashes.begin(), table.script_hashes.end());

    framework::Capability grant;
    grant.identifier = "default";
    grant.windows = {std::string(main_window_label)};
    grant.permissions.assign(std::begin(granted_permission_sets), std::end(granted_permission_sets));
    grant.local = true;
    context.capabilities.push_back(std::move(grant));

    context.deep_link_schemes = {std::string(deep_link_scheme)};
    context.icon = framework::Icon{icon_size, icon_size, icon_pixels};
    context.assets = table.assets;
    return context;
}

std::optional<framework::Context> create_context_on_thread(EmbeddedFrontend table) {
    try {
        return build_generated_context(table);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace zelvo_dock_lib::app
