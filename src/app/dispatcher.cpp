#include "app/dispatcher.hpp"

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/deep_links.hpp"
#include "app/external_links.hpp"
#include "app/folder_chooser.hpp"
#include "app/self_removal.hpp"
#include "app/settings_commands.hpp"
#include "base/json.hpp"
#include "catalog/product_views.hpp"
#include "installer/install.hpp"
#include "installer/product_list.hpp"
#include "installer/uninstall.hpp"
#include "updater/updater.hpp"

namespace zelvo_dock_lib::app {
namespace {

// A command's answer: JSON text, or the error text.
using Reply = base::Result<std::string>;

constexpr std::string_view json_null = "null";

// The page's argument object of one call. Keys that no argument of the
// command names are ignored, and a command that takes no argument from the
// page never looks at them: only reading a key can fail on arguments that
// are not an object.
class Args {
public:
    static Args parse(std::string_view command, std::string_view json) {
        auto doc = base::json::parse(json.empty() ? std::string_view("{}") : json);
        if (!doc) return Args(command, base::fail(invalid_arguments_text(command, doc.error())));
        if (doc->root().kind != base::json::Kind::object) {
            return Args(command, base::fail(invalid_arguments_text(command, "expected an object of arguments")));
        }
        return Args(command, std::move(*doc));
    }

    // Only after a successful `find`.
    const base::json::Document& document() const { return *doc_; }

    // The value of one key, which the command requires.
    base::Result<const base::json::Node*> find(std::string_view key) const {
        if (!doc_) return base::fail(doc_.error());
        const base::json::Node* found = nullptr;
        for (const base::json::Member& member : doc_->root().members()) {
            if (member.name != key) continue;
            if (found != nullptr) {
                return base::fail(invalid_argument_text(
                    command_, key, doc_->position_of_name(member).insert(0, "duplicate key ")));
            }
            found = &member.value;
        }
        if (found == nullptr) return base::fail(missing_argument_text(command_, key));
        return found;
    }

    template <class T>
    base::Result<T> get(std::string_view key) const {
        auto node = find(key);
        if (!node) return base::fail(std::move(node.error()));
        T value{};
        if (auto status = base::json::decode(*doc_, **node, value); !status) {
            return base::fail(invalid_argument_text(command_, key, status.error()));
        }
        return value;
    }

    std::string_view command() const { return command_; }

private:
    Args(std::string_view command, base::Result<base::json::Document> doc)
        : command_(command), doc_(std::move(doc)) {}
    std::string_view command_;  // a name of the command table: static text
    base::Result<base::json::Document> doc_;
};

Reply null_or_error(const base::Status& status) {
    if (!status) return base::fail(status.error());
    return std::string(json_null);
}

// ---------------------------------------------------------------- main-thread commands

Reply run_get_settings(const CommandEnv&, const Args&) { return base::json::write(get_settings()); }

Reply run_save_settings(const CommandEnv&, const Args& args) {
    auto node = args.find("settings");
    if (!node) return base::fail(std::move(node.error()));
    auto settings = storage::decode_save_settings_args(args.document(), **node);
    if (!settings) return base::fail(invalid_argument_text(args.command(), "settings", settings.error()));
    return null_or_error(save_settings(*settings));
}

Reply run_choose_directory(const CommandEnv&, const Args&) {
    auto chosen = choose_directory();
    if (!chosen) return base::fail(std::move(chosen.error()));
    if (!*chosen) return std::string(json_null);
    return base::json::write(**chosen);
}

Reply run_open_external(const CommandEnv&, const Args& args) {
    auto url = args.get<std::string>("url");
    if (!url) return base::fail(std::move(url.error()));
    return null_or_error(open_external(*url));
}

Reply run_check_for_updates(const CommandEnv&, const Args&) { return null_or_error(updater::check_for_updates()); }

Reply run_uninstall_dock(const CommandEnv& env, const Args&) { return null_or_error(uninstall_dock(env.app)); }

// ---------------------------------------------------------------- task commands

base::Task<Reply> run_get_products(CommandEnv env, Args) {
    auto views = co_await installer::get_products(env.state->api_client);
    if (!views) co_return base::fail(std::move(views.error()));
    co_return catalog::serialize_product_views(*views);
}

// What an install or uninstall reaches: the runtime, the state and the
// page's events.
installer::OperationContext operation_context(const CommandEnv& env) {
    installer::EventSink sink = [app = env.app](std::string_view event, std::string json) mutable {
        app.emit(event, std::move(json));
    };
    return installer::OperationContext{env.runtime, &env.state->api_client, &env.state->install_queue, std::move(sink)};
}

Reply outcome_reply(base::Result<installer::OperationOutcome> outcome) {
    if (!outcome) return base::fail(std::move(outcome.error()));
    return installer::serialize_operation_outcome(*outcome);
}

// The operation's context is built as a named local: g++ 12 destroys a
// lambda or braced temporary written inside a co_await expression twice.
base::Task<Reply> run_install_product(CommandEnv env, Args args) {
    auto product_id = args.get<std::string>("productId");
    if (!product_id) co_return base::fail(std::move(product_id.error()));
    installer::OperationContext context = operation_context(env);
    co_return outcome_reply(co_await installer::install_product(std::move(context), std::move(*product_id)));
}

base::Task<Reply> run_uninstall_product(CommandEnv env, Args args) {
    auto product_id = args.get<std::string>("productId");
    if (!product_id) co_return base::fail(std::move(product_id.error()));
    auto remove_everything = args.get<bool>("removeEverything");
    if (!remove_everything) co_return base::fail(std::move(remove_everything.error()));
    installer::OperationContext context = operation_context(env);
    co_return outcome_reply(
        co_await installer::uninstall_product(std::move(context), std::move(*product_id), *remove_everything));
}

base::Task<Reply> run_handle_deep_link(CommandEnv, Args args) {
    auto url = args.get<std::string>("url");
    if (!url) co_return base::fail(std::move(url.error()));
    co_return handle_deep_link(*url);
}

base::Task<Reply> run_mark_frontend_ready(CommandEnv env, Args) {
    co_return co_await mark_frontend_ready(env.app, *env.state);
}

// ---------------------------------------------------------------- the table

using MainBody = Reply (*)(const CommandEnv&, const Args&);
using TaskBody = base::Task<Reply> (*)(CommandEnv, Args);

struct Command {
    CommandInfo info;
    std::variant<MainBody, TaskBody> body;
};

const Command commands[] = {
    {{"get_products", CommandThread::task}, run_get_products},
    {{"get_settings", CommandThread::main}, run_get_settings},
    {{"save_settings", CommandThread::main}, run_save_settings},
    {{"install_product", CommandThread::task}, run_install_product},
    {{"uninstall_product", CommandThread::task}, run_uninstall_product},
    {{"choose_directory", CommandThread::main}, run_choose_directory},
    {{"open_external", CommandThread::main}, run_open_external},
    {{"check_for_updates", CommandThread::main}, run_check_for_updates},
    {{"uninstall_dock", CommandThread::main}, run_uninstall_dock},
    {{"handle_deep_link", CommandThread::task}, run_handle_deep_link},
    {{"mark_frontend_ready", CommandThread::task}, run_mark_frontend_ready},
};

const Command* find_command(std::string_view name) {
    for (const Command& command : commands) {
        if (command.info.name == name) return &command;
    }
    return nullptr;
}

void answer(framework::Invoke& call, Reply reply) {
    if (reply) call.resolve(std::move(*reply));
    else call.reject(std::move(reply.error()));
}

Reply run_main(MainBody body, const CommandEnv& env, std::string_view name, std::string_view args_json) {
    return body(env, Args::parse(name, args_json));
}

base::Task<void> run_task(TaskBody body, CommandEnv env, std::string_view name, framework::Invoke call) {
    Args args = Args::parse(name, call.args_json());
    answer(call, co_await body(std::move(env), std::move(args)));
}

}  // namespace

std::vector<CommandInfo> command_table() {
    std::vector<CommandInfo> table;
    for (const Command& command : commands) table.push_back(command.info);
    return table;
}

bool dispatch(const CommandEnv& env, framework::Invoke& call) {
    const Command* command = find_command(call.command());
    if (command == nullptr) return false;
    const std::string_view name = command->info.name;
    if (const auto* body = std::get_if<MainBody>(&command->body)) {
        answer(call, run_main(*body, env, name, call.args_json()));
    } else {
        env.runtime->spawn(run_task(std::get<TaskBody>(command->body), env, name, std::move(call)));
    }
    return true;
}

bool invoke_handler(framework::AppHandle app, framework::Invoke& call) {
    CommandEnv env{app, &app.runtime(), &app.state<AppState>()};
    return dispatch(env, call);
}

std::string missing_argument_text(std::string_view command, std::string_view key) {
    return "The command " + std::string(command) + " is missing its argument " + std::string(key) + ".";
}

std::string invalid_argument_text(std::string_view command, std::string_view key, std::string_view error) {
    return "The argument " + std::string(key) + " of the command " + std::string(command) +
           " is invalid: " + std::string(error);
}

std::string invalid_arguments_text(std::string_view command, std::string_view error) {
    return "The arguments of the command " + std::string(command) + " are invalid: " + std::string(error);
}

}  // namespace zelvo_dock_lib::app
