#include "installer/uninstall.hpp"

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

base::Task<base::Result<OperationOutcome>> uninstall_product(OperationContext context, std::string product_id,
                                                             bool remove_everything) {
    auto work = uninstall_queued(context, product_id, remove_everything);
    co_return co_await run_queued_operation(std::move(context), std::move(product_id), std::move(work));
}

}  // namespace zelvo_dock_lib::installer
