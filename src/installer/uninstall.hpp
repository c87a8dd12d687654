#pragma once
// Uninstalling a product: its VST3 bundles are deleted by a PowerShell script
// that runs elevated, its creative data on request, and the disk is checked
// afterwards for anything of the product that is left.

#include <span>
#include <string>
#include <string_view>

#include "base/async.hpp"
#include "base/result.hpp"
#include "installer/operation_events.hpp"
#include "platform/platform.hpp"

namespace zelvo_dock_lib::installer {

inline constexpr std::string_view no_bundle_name_text = "This product does not have a supported Windows bundle name.";
inline constexpr std::string_view creative_data_not_deleted_text =
    "The plug-in was removed, but its creative data could not be deleted: ";

// The removal statements of the bundles in the folder, joined with "; ".
std::string removal_script(std::span<const std::string> bundle_names, std::string_view vst3_folder);

// The script as UTF-16LE bytes in padded standard Base64: what PowerShell's
// -EncodedCommand reads.
std::string encode_powershell_command(std::string_view script);

// The command that a non-elevated PowerShell runs to start the system's
// Windows PowerShell elevated on the encoded script, wait for it and end
// with its exit code.
std::string elevation_command(std::string_view encoded_script);

// "powershell.exe" started directly on the elevation command.
platform::ProcessSpec elevated_removal_command(std::string_view encoded_script);

// The body of the command `uninstall_product`: refuses an invalid identifier
// without any event; otherwise sends "queued", waits for the install queue
// and ends with exactly one "completed" or "failed" event before it answers.
base::Task<base::Result<OperationOutcome>> uninstall_product(OperationContext context, std::string product_id,
                                                             bool remove_everything);

}  // namespace zelvo_dock_lib::installer
