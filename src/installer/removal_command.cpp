// The command line of the elevated removal of plug-in bundles.

#include "installer/uninstall.hpp"

#include "base/text.hpp"
#include "installer/detection.hpp"

namespace zelvo_dock_lib::installer {
namespace {

constexpr std::string_view powershell_program = "powershell.exe";
constexpr std::string_view system_powershell = "$env:SystemRoot\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";

std::string utf16le_bytes(std::string_view text) {
    const std::u16string units = base::text::to_utf16(text);
    std::string bytes;
    bytes.reserve(units.size() * 2);
    for (const char16_t unit : units) {
        bytes.push_back(static_cast<char>(unit & 0xFF));
        bytes.push_back(static_cast<char>(unit >> 8));
    }
    return bytes;
}

}  // namespace

std::string removal_script(std::span<const std::string> bundle_names, std::string_view vst3_folder) {
    std::string script;
    for (const std::string& statement : bundle_removal_statements(bundle_names, vst3_folder)) {
        if (!script.empty()) script += "; ";
        script += statement;
    }
    return script;
}

std::string encode_powershell_command(std::string_view script) { return base::text::base64(utf16le_bytes(script)); }

std::string elevation_command(std::string_view encoded_script) {
    std::string command = "$process = Start-Process -FilePath ";
    command += '"';
    command += system_powershell;
    command += '"';
    command += " -Verb RunAs -Wait -PassThru -ArgumentList @('-NoProfile','-NonInteractive','-EncodedCommand','";
    command += encoded_script;
    command += "'); exit $process.ExitCode";
    return command;
}

platform::ProcessSpec elevated_removal_command(std::string_view encoded_script) {
    platform::ProcessSpec spec;
    spec.program = std::string(powershell_program);
    spec.args = {"-NoProfile", "-NonInteractive", "-Command", elevation_command(encoded_script)};
    return spec;
}

}  // namespace zelvo_dock_lib::installer
