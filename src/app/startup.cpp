#include "app/startup.hpp"

#include <pthread.h>

#include <cstdio>
#include <memory>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

#include "app/app_state.hpp"
#include "app/deep_links.hpp"
#include "app/dispatcher.hpp"
#include "app/settings_commands.hpp"
#include "base/async.hpp"
#include "platform/platform.hpp"
#include "storage/program_files.hpp"

namespace zelvo_dock_lib::app {
namespace {

// At most 15 characters: the system keeps no more of a thread's name.
constexpr char configuration_thread_name[] = "gen-app-context";

struct ConfigurationWork {
    const std::function<std::optional<framework::Context>()>* work;
    std::optional<framework::Context> result;
};

void* configuration_thread_main(void* argument) {
    auto* job = static_cast<ConfigurationWork*>(argument);
    pthread_setname_np(pthread_self(), configuration_thread_name);
    try {
        job->result = (*job->work)();
    } catch (...) {
        // A failed build leaves the thread without a configuration, which
        // start-up reports as such.
        job->result.reset();
    }
    return nullptr;
}

// Where in the program a failure arose: the path below the source tree.
std::string location_text(const std::source_location& where) {
    std::string_view file = where.file_name();
    if (const auto src = file.rfind("/src/"); src != std::string_view::npos) file.remove_prefix(src + 1);
    return std::string(file) + ":" + std::to_string(where.line());
}

// The report of an unrecoverable start-up failure.
int stop_start(std::string_view text, std::string_view error,
               std::source_location where = std::source_location::current()) {
    const std::string report = "Zelvo Dock stopped at " + location_text(where) + ": " + std::string(text) + ": " +
                               std::string(error) + "\n";
    std::fputs(report.c_str(), stderr);
    std::fflush(stderr);
    return startup_failure_exit_code;
}

}  // namespace

base::Result<std::optional<framework::Context>> run_on_configuration_thread(
    const std::function<std::optional<framework::Context>()>& work, std::size_t stack_size) {
    pthread_attr_t attributes;
    if (const int error = pthread_attr_init(&attributes); error != 0) {
        return base::fail(platform::os_error_from_code(error).text());
    }
    ConfigurationWork job{&work, std::nullopt};
    pthread_t thread;
    int error = pthread_attr_setstacksize(&attributes, stack_size);
    if (error == 0) error = pthread_create(&thread, &attributes, configuration_thread_main, &job);
    pthread_attr_destroy(&attributes);
    if (error != 0) return base::fail(platform::os_error_from_code(error).text());
    pthread_join(thread, nullptr);
    return std::move(job.result);
}

StartupSteps default_startup_steps(EmbeddedFrontend table) {
    StartupSteps steps;
    steps.build_api_client = [] { return api::build_api_client(); };
    steps.build_context = [table] { return create_context_on_thread(table); };
    return steps;
}

int run(int argc, char** argv, const StartupSteps& steps) {
    auto client = steps.build_api_client();
    if (!client) return stop_start(client_failure_text, client.error());

    framework::Builder builder;
    // The single-instance facility comes first: a second launch must hand
    // over before any other facility starts.
    builder.plugin(framework::SingleInstancePlugin{on_second_instance});
    builder.plugin(framework::DeepLinkPlugin{});
    builder.manage(std::make_unique<AppState>(std::move(*client)));
    builder.setup(setup_hook);
    builder.invoke_handler(invoke_handler);

    // Building the configuration needs a deep stack, more than the main
    // thread may have to spare, so it gets a thread of its own.
    auto context = run_on_configuration_thread(steps.build_context, steps.configuration_stack);
    if (!context) return stop_start(thread_failure_text, context.error());
    if (!*context) {
        std::fputs((std::string(context_failure_text) + "\n").c_str(), stderr);
        std::fflush(stderr);
        return startup_failure_exit_code;
    }

    auto exit_code = builder.run(std::move(**context), argc, argv);
    if (!exit_code) return stop_start(event_loop_failure_text, exit_code.error());
    return *exit_code;
}

int process_main(std::vector<std::string> args, EmbeddedFrontend table) {
    // The framework takes the arguments in main's own form.
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    return run(static_cast<int>(args.size()), argv.data(), default_startup_steps(table));
}

namespace {

// Temporary files that earlier runs left behind when they ended during a
// write. Many of them take a while to remove, so the blocking pool does it,
// away from the window.
base::Task<void> remove_stale_temporaries(base::Runtime& runtime) {
    co_await runtime.run_blocking([] { storage::remove_stale_temporary_files(); });
}

}  // namespace

void setup_hook(framework::AppHandle app) {
    // The settings are read for this one purpose and not kept. Without the
    // update library the program runs without its automatic checks.
    (void)apply_update_settings(storage::load_settings());

    // The link the process was started with; a failed query is ignored.
    const framework::DeepLinks deep_links = app.deep_link();
    if (auto links = deep_links.current()) start_deep_link_tasks(app, *links);
    deep_links.on_open_url([app](std::vector<std::string> urls) { on_deep_link_event(app, std::move(urls)); });

    app.runtime().spawn(remove_stale_temporaries(app.runtime()));
}

}  // namespace zelvo_dock_lib::app
