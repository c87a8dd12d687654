#include "catalog/product_views.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <system_error>

namespace zelvo_dock_lib::catalog {
namespace {

struct PresentationRow {
    std::string_view product_id;
    ProductPresentation presentation;
};

constexpr std::array<PresentationRow, 5> presentation_table{{
    {"zelvo.oblena", {"/assets/oblena-art.png", "#aab9f0", "oblena"}},
    {"zelvo.ulmari", {"/assets/ulmari-art.png", "#c89a6d", "ulmari"}},
    {"zelvo.hespel", {"/assets/hespel-art.png", "#ef6457", "hespel"}},
    {"zelvo.quorve", {"/assets/quorve-art.png", "#e9875f", "climate"}},
    {"zelvo.tavrin", {"/assets/tavrin-art.jpg", "#b8d2ba", "tavrin"}},
}};

constexpr std::string_view vst3 = "VST3";

// The amount in fixed notation with `decimals` digits after the point,
// rounded from its exact value.
std::string fixed_text(double amount, int decimals) {
    // A double's integral part has at most 309 digits.
    std::array<char, 400> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), amount,
                                      std::chars_format::fixed, decimals);
    return std::string(buffer.data(), result.ptr);
}

// Two decimals, a half hundredth rounding up as shop prices do. A double lies
// exactly halfway between two hundredths only when it is an odd number of
// eighths (.125, .375, .625, .875), so that case is found exactly; its exact
// three-decimal text then ends in 25 or 75, and rounding up never carries.
std::string two_decimals(double amount) {
    const double eighths = amount * 8;
    const bool halfway = eighths == std::trunc(eighths) && std::fmod(eighths, 2.0) == 1.0;
    if (!halfway) return fixed_text(amount, 2);
    std::string text = fixed_text(amount, 3);
    text.pop_back();
    ++text.back();
    return text;
}

std::vector<std::string> split_version(std::string_view text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        parts.emplace_back(text.substr(start, dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

}  // namespace

ProductPresentation product_presentation(std::string_view product_id) {
    for (const PresentationRow& row : presentation_table) {
        if (row.product_id == product_id) return row.presentation;
    }
    return presentation_table.front().presentation;
}

const std::string& available_version(const CatalogProduct& product) {
    const auto release = product.platforms.find(std::string(windows_platform_key));
    return release == product.platforms.end() ? product.version : release->second.version;
}

std::uint64_t version_component(std::string_view part) {
    std::size_t digits = 0;
    while (digits < part.size() && part[digits] >= '0' && part[digits] <= '9') ++digits;
    std::uint64_t value = 0;
    const auto result = std::from_chars(part.data(), part.data() + digits, value);
    return result.ec == std::errc{} ? value : 0;
}

bool version_is_older(std::string_view installed, std::string_view available) {
    const std::vector<std::string> left = split_version(installed);
    const std::vector<std::string> right = split_version(available);
    const std::size_t count = std::max(left.size(), right.size());
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t a = i < left.size() ? version_component(left[i]) : 0;
        const std::uint64_t b = i < right.size() ? version_component(right[i]) : 0;
        if (a != b) return a < b;
    }
    return false;
}

std::optional<std::string> format_price(const CatalogPrice& price) {
    if (!(price.amount > 0)) return std::nullopt;
    const std::string amount =
        price.amount == std::trunc(price.amount) ? fixed_text(price.amount, 0) : two_decimals(price.amount);
    if (price.currency == "EUR") return "\xE2\x82\xAC" + amount;
    if (price.currency == "USD") return "$" + amount;
    if (price.currency == "GBP") return "\xC2\xA3" + amount;
    return amount + " " + price.currency;
}

ProductView build_product_view(const CatalogProduct& product, const storage::DockSettings& settings,
                               std::span<const std::string> installed_formats,
                               const std::optional<std::string>& installed_version) {
    // Only VST3 exists on Windows, so whatever the settings select, VST3 is
    // what a complete installation needs.
    std::vector<std::string> required;
    if (settings.install_vst3) required.emplace_back(vst3);
    if (required.empty()) required.emplace_back(vst3);

    bool format_missing = false;
    for (const std::string& format : required) {
        if (std::find(installed_formats.begin(), installed_formats.end(), format) == installed_formats.end()) {
            format_missing = true;
        }
    }

    const std::string& available = available_version(product);
    const bool update = installed_version && version_is_older(*installed_version, available);

    ProductView view;
    if (installed_formats.empty()) view.state = "available";
    else if (format_missing) view.state = "partial";
    else if (update) view.state = "update";
    else view.state = "installed";

    const ProductPresentation presentation = product_presentation(product.id);
    view.id = product.id;
    view.name = product.name;
    view.category = product.category;
    view.functional_type = product.functional_type;
    view.description = product.short_description;
    view.version = installed_version.value_or(available);
    if (update) view.available_version = available;
    view.formats = {std::string(vst3)};
    view.required_formats = std::move(required);
    view.installed_formats.assign(installed_formats.begin(), installed_formats.end());
    view.artwork = presentation.artwork;
    view.accent = presentation.accent;
    view.name_style = presentation.name_style;
    view.release_channel = product.release_channel;
    view.price = format_price(product.price);
    view.product_page_url = product.product_page_url;
    view.purchase_url = product.purchase_url;
    view.release_notes_url = product.release_notes_url;
    return view;
}

std::string serialize_product_views(std::span<const ProductView> views) {
    base::json::Writer writer;
    writer.begin_array();
    for (const ProductView& view : views) base::json::write_value(writer, view);
    writer.end_array();
    return std::move(writer).text();
}

}  // namespace zelvo_dock_lib::catalog
