#include "app/context.hpp"

#include <array>
#include <exception>
#include <string>
#include <utility>

#include "zelvo/build_config.hpp"

namespace zelvo_dock_lib::app {
namespace {

constexpr int icon_size = 32;

struct Rgba {
    std::uint8_t r, g, b, a;
};

// The program icon, drawn at compile time: a rounded dark-green tile with a
// light ring around an amber centre. Distances are measured in half pixels
// from pixel centres so that the drawing is symmetric.
constexpr std::array<std::uint8_t, icon_size * icon_size * 4> draw_icon() {
    constexpr Rgba tile{22, 58, 54, 255};
    constexpr Rgba ring{95, 211, 181, 255};
    constexpr Rgba centre{240, 196, 92, 255};
    constexpr int corner = 14;         // corner radius
    constexpr int low = 2, high = 62;  // tile edges
    std::array<std::uint8_t, icon_size * icon_size * 4> pixels{};
    for (int y = 0; y < icon_size; ++y) {
        for (int x = 0; x < icon_size; ++x) {
            const int px = 2 * x + 1, py = 2 * y + 1;
            const int dx = px < low + corner ? low + corner - px : (px > high - corner ? px - (high - corner) : 0);
            const int dy = py < low + corner ? low + corner - py : (py > high - corner ? py - (high - corner) : 0);
            const bool inside_tile =
                px > low && px < high && py > low && py < high && dx * dx + dy * dy <= corner * corner;
            const int cx = px - icon_size, cy = py - icon_size;
            const int distance = cx * cx + cy * cy;
            Rgba colour{0, 0, 0, 0};
            if (inside_tile) colour = tile;
            if (distance <= 22 * 22 && distance >= 16 * 16) colour = ring;
            if (distance <= 9 * 9) colour = centre;
            const auto at = static_cast<std::size_t>((y * icon_size + x) * 4);
            pixels[at] = colour.r;
            pixels[at + 1] = colour.g;
            pixels[at + 2] = colour.b;
            pixels[at + 3] = colour.a;
        }
    }
    return pixels;
}

constexpr auto icon_pixels = draw_icon();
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
