#pragma once
// What of a product is installed: its VST3 bundle in the VST3 folder and the
// product version of the plug-in binary inside it. Also the rules that
// installing and uninstalling share with detection: where the VST3 folder is,
// which bundle a product has, and how one bundle is removed. Nothing here
// keeps state; every call looks at the disk afresh.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"
#include "storage/settings.hpp"

namespace zelvo_dock_lib::installer {

// The only plug-in format there is on Windows.
inline constexpr std::string_view vst3_format = "VST3";

// What detection found of one product.
struct InstalledProduct {
    // The formats found, in the order found: empty or the one name "VST3".
    std::vector<std::string> installed_formats;
    // The normalised product version of the plug-in binary; absent when no
    // bundle was found or the version could not be read. May be empty.
    std::optional<std::string> installed_version;

    friend bool operator==(const InstalledProduct&, const InstalledProduct&) = default;
};

// The VST3 folder: the trimmed custom folder when it is enabled and not
// blank, else %COMMONPROGRAMFILES%\VST3 (with the fixed fallback when the
// variable is not set). One rule for detecting, installing and uninstalling.
std::string vst3_directory(const storage::DockSettings& settings);

// The product's Windows bundle names; empty for an identifier outside the
// fixed table (exact comparison). The name is also that of the product's
// creative-data folder.
std::vector<std::string> windows_bundle_names(std::string_view product_id);

// <folder>/<name>.vst3, and the 64-bit Windows binary inside that bundle.
std::string bundle_path(std::string_view vst3_folder, std::string_view bundle_name);
std::string inner_binary_path(std::string_view vst3_folder, std::string_view bundle_name);

// The version text that the version read printed, normalised: trimmed, and a
// fourth part "0" dropped (1.4.2.0 becomes 1.4.2). Nothing when the output is
// not UTF-8.
std::optional<std::string> normalise_product_version(std::string_view output);

// "powershell.exe" started on the version read of one target (a bundle or the
// binary inside it).
platform::ProcessSpec version_read_command(const std::string& target);

// Looks for the product's bundle and reads its version through PowerShell.
// Never fails: what cannot be found or read is left out. Blocks for the whole
// PowerShell run.
InstalledProduct detect_installed_product(std::string_view product_id, const storage::DockSettings& settings);

// One PowerShell statement per name, in order, each removing that bundle
// from the folder when it is there.
std::vector<std::string> bundle_removal_statements(std::span<const std::string> bundle_names,
                                                   std::string_view vst3_folder);

}  // namespace zelvo_dock_lib::installer
