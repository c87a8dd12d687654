#include "installer/detection.hpp"

#include <algorithm>
#include <array>

#include "base/text.hpp"
#include "platform/platform.hpp"

namespace zelvo_dock_lib::installer {
namespace {

struct BundleRow {
    std::string_view product_id;
    std::string_view bundle_name;
};

constexpr std::array<BundleRow, 5> bundle_table{{
    {"zelvo.oblena", "Oblena"},
    {"zelvo.tavrin", "Tavrin"},
    {"zelvo.quorve", "QUORVE"},
    {"zelvo.hespel", "Hespel"},
    {"zelvo.ulmari", "ULMARI"},
}};

constexpr std::string_view powershell_program = "powershell.exe";
constexpr std::string_view version_script = "$p=$args[0]; (Get-Item -LiteralPath $p).VersionInfo.ProductVersion";

std::string bundle_file_name(std::string_view bundle_name) { return std::string(bundle_name) + ".vst3"; }

// Starts PowerShell on the target and gives what it printed, or nothing when
// it could not be started or did not succeed. Standard error is not read.
std::optional<std::string> read_product_version(const std::string& target) {
    auto output = platform::run_process(version_read_command(target));
    if (!output || output->exit_code != 0) return std::nullopt;
    return normalise_product_version(output->out);
}

// PowerShell ends a single-quoted string at any of its single-quote
// characters, the typographic ones included, so each is doubled to stand for
// itself. A folder name with a typographic apostrophe must not end the
// literal early in a statement that runs elevated.
std::string escape_single_quoted(std::string_view text) {
    static constexpr std::array<std::string_view, 4> typographic_quotes{
        "\xE2\x80\x98", "\xE2\x80\x99", "\xE2\x80\x9A", "\xE2\x80\x9B"};
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '\'') {
            out += "''";
            ++i;
            continue;
        }
        bool doubled = false;
        for (std::string_view quote : typographic_quotes) {
            if (text.substr(i).starts_with(quote)) {
                out.append(quote).append(quote);
                i += quote.size();
                doubled = true;
                break;
            }
        }
        if (!doubled) out += text[i++];
    }
    return out;
}

}  // namespace

platform::ProcessSpec version_read_command(const std::string& target) {
    platform::ProcessSpec spec;
    spec.program = std::string(powershell_program);
    spec.args = {"-NoProfile", "-NonInteractive", "-Command", std::string(version_script), "--", target};
    return spec;
}

std::string vst3_directory(const storage::DockSettings& settings) {
    if (settings.custom_vst3_enabled) {
        const std::string_view custom = base::text::trim(settings.custom_vst3_directory);
        if (!custom.empty()) return std::string(custom);
    }
    const std::string common = platform::get_env("COMMONPROGRAMFILES").value_or(
        platform::common_program_files_fallback());
    return platform::join_path(common, "VST3");
}

std::vector<std::string> windows_bundle_names(std::string_view product_id) {
    for (const BundleRow& row : bundle_table) {
        if (row.product_id == product_id) return {std::string(row.bundle_name)};
    }
    return {};
}

std::string bundle_path(std::string_view vst3_folder, std::string_view bundle_name) {
    return platform::join_path(vst3_folder, bundle_file_name(bundle_name));
}

std::string inner_binary_path(std::string_view vst3_folder, std::string_view bundle_name) {
    std::string path = bundle_path(vst3_folder, bundle_name);
    path = platform::join_path(path, "Contents");
    path = platform::join_path(path, "x86_64-win");
    return platform::join_path(path, bundle_file_name(bundle_name));
}

std::optional<std::string> normalise_product_version(std::string_view output) {
    if (!base::text::is_valid_utf8(output)) return std::nullopt;
    const std::string_view version = base::text::trim(output);

    // Windows version resources always carry four parts; a fourth part of
    // exactly "0" is padding, not part of the plug-in's own version.
    const std::size_t last_dot = version.rfind('.');
    if (std::ranges::count(version, '.') == 3 && version.substr(last_dot + 1) == "0") {
        return std::string(version.substr(0, last_dot));
    }
    return std::string(version);
}

InstalledProduct detect_installed_product(std::string_view product_id, const storage::DockSettings& settings) {
    InstalledProduct found;
    const std::vector<std::string> names = windows_bundle_names(product_id);
    if (names.empty()) return found;

    const std::string folder = vst3_directory(settings);
    for (const std::string& name : names) {
        std::string bundle = bundle_path(folder, name);
        if (platform::file_type(bundle) == platform::FileType::none) continue;

        found.installed_formats.emplace_back(vst3_format);
        std::string inner = inner_binary_path(folder, name);
        const bool inner_is_file = platform::file_type(inner) == platform::FileType::file;
        found.installed_version = read_product_version(inner_is_file ? inner : bundle);
        break;
    }
    return found;
}

std::vector<std::string> bundle_removal_statements(std::span<const std::string> bundle_names,
                                                   std::string_view vst3_folder) {
    std::vector<std::string> statements;
    statements.reserve(bundle_names.size());
    for (const std::string& name : bundle_names) {
        const std::string path = escape_single_quoted(base::text::from_utf8_lossy(bundle_path(vst3_folder, name)));
        statements.push_back("if (Test-Path -LiteralPath '" + path + "') { Remove-Item -LiteralPath '" + path +
                             "' -Recurse -Force -ErrorAction Stop }");
    }
    return statements;
}

}  // namespace zelvo_dock_lib::installer
