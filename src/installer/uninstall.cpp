#include "installer/uninstall.hpp"

#include <openssl/evp.h>

#include <utility>
#include <vector>

#include "storage/program_files.hpp"
#include "storage/settings.hpp"
#include "base/text.hpp"
#include "catalog/catalog.hpp"
#include "installer/detection.hpp"
#include "installer/file_tasks.hpp"
#include "installer/process_checked.hpp"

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

std::string base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                        reinterpret_cast<const unsigned char*>(bytes.data()),
                                        static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

// Deletes the product's creative-data folder when it is there.
base::Task<base::Status> delete_creative_data(base::Runtime& runtime, std::string_view bundle_name) {
    auto root = storage::local_data_root();
    if (!root) co_return base::fail(std::move(root.error()));
    std::string folder = platform::join_path(*root, bundle_name);
    if (platform::file_type(folder) == platform::FileType::none) co_return base::ok();
    auto remove = [folder] { return platform::remove_tree(folder); };
    auto removed = co_await run_file_task(runtime, std::move(remove));
    if (!removed) co_return base::fail(std::string(creative_data_not_deleted_text) + removed.error());
    co_return base::ok();
}

base::Task<base::Result<OperationOutcome>> uninstall_queued(OperationContext context, std::string product_id,
                                                            bool remove_everything) {
    auto catalog = catalog::load_install_catalog();
    if (!catalog) co_return base::fail(std::move(catalog.error()));
    auto product = catalog::find_catalog_product(std::move(catalog->products), product_id);
    if (!product) co_return base::fail(std::move(product.error()));
    const storage::DockSettings settings = storage::load_settings();

    emit_operation_event(context.sink, product->id, phase::uninstalling, uninstalling_progress,
                         uninstalling_message);
    const std::string folder = vst3_directory(settings);
    const std::vector<std::string> names = windows_bundle_names(product->id);
    if (names.empty()) co_return base::fail(std::string(no_bundle_name_text));

    const std::string encoded = encode_powershell_command(removal_script(names, folder));
    std::string failure_context = "Windows could not remove " + product->name + " bundles";
    auto removed =
        co_await run_process_checked(*context.runtime, elevated_removal_command(encoded), std::move(failure_context));
    if (!removed) co_return base::fail(std::move(removed.error()));

    // The creative data goes only once the bundles are gone.
    if (remove_everything) {
        auto deleted = co_await delete_creative_data(*context.runtime, names.front());
        if (!deleted) co_return base::fail(std::move(deleted.error()));
    }

    if (!detect_installed_product(product->id, settings).installed_formats.empty()) {
        co_return base::fail(product->name + " plug-in files are still present after uninstalling.");
    }
    emit_operation_event(context.sink, product->id, phase::completed, 1, product->name + " uninstalled");
    co_return OperationOutcome{product->id, std::string(available_state), std::nullopt};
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

std::string encode_powershell_command(std::string_view script) { return base64(utf16le_bytes(script)); }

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

base::Task<base::Result<OperationOutcome>> uninstall_product(OperationContext context, std::string product_id,
                                                             bool remove_everything) {
    auto work = uninstall_queued(context, product_id, remove_everything);
    co_return co_await run_queued_operation(std::move(context), std::move(product_id), std::move(work));
}

}  // namespace zelvo_dock_lib::installer
