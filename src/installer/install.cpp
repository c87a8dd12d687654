#include "installer/install.hpp"

#include <algorithm>
#include <utility>

#include "storage/settings.hpp"
#include "base/text.hpp"
#include "catalog/catalog.hpp"
#include "installer/detection.hpp"
#include "installer/download.hpp"
#include "installer/file_tasks.hpp"
#include "installer/process_checked.hpp"
#include "platform/platform.hpp"

namespace zelvo_dock_lib::installer {
namespace {

// Runs the verified installer silently into the VST3 folder.
base::Task<base::Status> run_installer(base::Runtime& runtime, std::string installer, std::string vst3_folder,
                                       std::string context) {
    // The file was written by us and only now, verified, may it run.
    if (auto runnable = platform::mark_executable(installer); !runnable) {
        co_return base::fail(context + ": " + runnable.error().text());
    }
    platform::ProcessSpec command;
    command.program = installer;
    command.args = installer_arguments(vst3_folder);
    co_return co_await run_process_checked(runtime, std::move(command), std::move(context));
}

base::Task<base::Result<OperationOutcome>> install_queued(OperationContext context, std::string product_id) {
    auto catalog = catalog::load_install_catalog();
    if (!catalog) co_return base::fail(std::move(catalog.error()));
    auto product = catalog::find_catalog_product(std::move(catalog->products), product_id);
    if (!product) co_return base::fail(std::move(product.error()));
    const auto found = product->platforms.find(std::string(catalog::windows_platform_key));
    if (found == product->platforms.end()) co_return base::fail(std::string(no_platform_installer_text));
    const catalog::PlatformRelease release = found->second;
    const storage::DockSettings settings = storage::load_settings();

    auto installer = co_await download_verified_installer(context, *product, release);
    if (!installer) co_return base::fail(std::move(installer.error()));
    emit_operation_event(context.sink, product->id, phase::installing, installing_progress, installing_message);

    base::Status ran = base::fail(std::string(not_executable_text));
    if (has_exe_extension(release.filename)) {
        std::string failure_context = "Windows could not install " + product->name;
        ran = co_await run_installer(*context.runtime, *installer, vst3_directory(settings), std::move(failure_context));
    }
    // The installer is not kept, whatever its run gave; a file that cannot
    // be deleted stays behind without changing the result.
    auto remove = [path = *installer] { return platform::remove_file(path); };
    static_cast<void>(co_await run_file_task(*context.runtime, std::move(remove)));
    if (!ran) co_return base::fail(std::move(ran.error()));

    const InstalledProduct installed = detect_installed_product(product->id, settings);
    if (settings.install_vst3 && std::ranges::find(installed.installed_formats, vst3_format) ==
                                     installed.installed_formats.end()) {
        co_return base::fail(product->name + " finished installing, but a selected plug-in format was not found.");
    }
    emit_operation_event(context.sink, product->id, phase::completed, 1, product->name + " installed");
    co_return OperationOutcome{product->id, std::string(installed_state),
                               installed.installed_version.value_or(release.version)};
}

}  // namespace

bool has_exe_extension(std::string_view filename) {
    const auto dot = filename.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    return filename.substr(dot + 1) == "exe";
}

std::vector<std::string> installer_arguments(std::string_view vst3_folder) {
    std::vector<std::string> args{"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/COMPONENTS=plugin",
                                  "/ALLUSERS"};
    args.push_back("/DIR=" + base::text::from_utf8_lossy(vst3_folder));
    return args;
}

base::Task<base::Result<OperationOutcome>> install_product(OperationContext context, std::string product_id) {
    auto work = install_queued(context, product_id);
    co_return co_await run_queued_operation(std::move(context), std::move(product_id), std::move(work));
}

}  // namespace zelvo_dock_lib::installer
