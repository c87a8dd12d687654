#include <boost/json/parse.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "framework/core.hpp"
#include "framework/deep_link.hpp"
#include "framework/framework.hpp"
#include "framework/single_instance.hpp"

namespace framework {

namespace {

[[noreturn]] void programming_error(const std::string& text) {
    std::fprintf(stderr, "framework: %s\n", text.c_str());
    std::abort();
}

}  // namespace

// ---------------------------------------------------------------- core

namespace detail {

bool AppCore::post(std::function<void()> fn) {
    std::lock_guard lock(loop_mutex_);
    if (loop_ == nullptr) {
        return false;
    }
    loop_->post(std::move(fn));
    return true;
}

void AppCore::attach(Loop* loop) {
    std::lock_guard lock(loop_mutex_);
    loop_ = loop;
}

void AppCore::detach() {
    std::lock_guard lock(loop_mutex_);
    loop_ = nullptr;
}

bool is_valid_event_name(std::string_view name) {
    return !name.empty() && std::ranges::all_of(name, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
               c == ':' || c == '_';
    });
}

}  // namespace detail

// ---------------------------------------------------------------- Window

Window::Window(std::shared_ptr<detail::WindowHost> host) : host_(std::move(host)) {}

const std::string& Window::label() const { return host_->label; }

bool Window::unminimize() { return host_->on_main_thread() && host_->alive() && host_->unminimize(); }

bool Window::show() { return host_->on_main_thread() && host_->alive() && host_->show(); }

bool Window::set_focus() { return host_->on_main_thread() && host_->alive() && host_->set_focus(); }

// ---------------------------------------------------------------- DeepLinks

DeepLinks::DeepLinks(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}

base::Result<std::vector<std::string>> DeepLinks::current() const {
    if (!core_ || core_->deep_link == nullptr) {
        return base::fail("The deep-link facility is not registered.");
    }
    return core_->deep_link->current();
}

void DeepLinks::on_open_url(std::function<void(std::vector<std::string>)> listener) const {
    if (core_ && core_->deep_link != nullptr) {
        core_->deep_link->subscribe(std::move(listener));
    }
}

void DeepLinks::handle_cli_arguments(const std::vector<std::string>& args) const {
    if (core_ && core_->deep_link != nullptr) {
        core_->deep_link->take_arguments(args);
    }
}

// ---------------------------------------------------------------- AppHandle

AppHandle::AppHandle(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}

bool AppHandle::emit(std::string_view event, std::string json_payload) const {
    if (!core_ || !detail::is_valid_event_name(event)) {
        return false;
    }
    boost::system::error_code error;
    boost::json::parse(json_payload, error);
    if (error) {
        return false;
    }
    return core_->post([core = core_, name = std::string(event), payload = std::move(json_payload)] {
        if (auto* loop = core->loop()) {
            loop->deliver_event(name, payload);
        }
    });
}

void AppHandle::exit(int code) const {
    if (core_) {
        core_->post([core = core_, code] {
            if (auto* loop = core->loop()) {
                loop->quit(code);
            }
        });
    }
}

bool AppHandle::run_on_main_thread(std::function<void()> fn) const { return core_ && core_->post(std::move(fn)); }

bool AppHandle::on_main_thread() const { return core_ && std::this_thread::get_id() == core_->main_thread; }

std::optional<Window> AppHandle::get_window(std::string_view label) const {
    if (!on_main_thread() || core_->loop() == nullptr) {
        return std::nullopt;
    }
    auto host = core_->loop()->find_window(label);
    if (!host) {
        return std::nullopt;
    }
    return Window(std::move(host));
}

void* AppHandle::find_state(std::type_index type) const {
    if (!core_) {
        return nullptr;
    }
    for (const auto& [stored, value] : core_->states) {
        if (stored == type) {
            return value.get();
        }
    }
    return nullptr;
}

void* AppHandle::require_state(const std::type_info& type) const {
    void* state = find_state(type);
    if (state == nullptr) {
        programming_error(std::string("no state of type ") + type.name() + " is managed");
    }
    return state;
}

base::Runtime& AppHandle::runtime() const {
    if (!core_ || !core_->runtime) {
        programming_error("the async runtime exists only while the application runs");
    }
    return *core_->runtime;
}

DeepLinks AppHandle::deep_link() const { return DeepLinks(core_); }

const Context& AppHandle::context() const {
    if (!core_) {
        programming_error("an empty application handle has no context");
    }
    return core_->context;
}

// ---------------------------------------------------------------- Invoke

namespace {

std::string unanswered_text(std::string_view command) {
    return "The command " + std::string(command) + " ended without an answer.";
}

}  // namespace

std::string command_not_found_text(std::string_view command) { return "Command " + std::string(command) + " not found"; }

Invoke::Invoke(std::string command, std::string window_label, std::string args_json, Reply reply)
    : command_(std::move(command)),
      window_label_(std::move(window_label)),
      args_json_(std::move(args_json)),
      reply_(std::move(reply)) {}

Invoke::Invoke(Invoke&& other) noexcept
    : command_(std::move(other.command_)),
      window_label_(std::move(other.window_label_)),
      args_json_(std::move(other.args_json_)),
      reply_(std::exchange(other.reply_, nullptr)) {}

Invoke& Invoke::operator=(Invoke&& other) noexcept {
    if (this != &other) {
        answer(false, unanswered_text(command_));
        command_ = std::move(other.command_);
        window_label_ = std::move(other.window_label_);
        args_json_ = std::move(other.args_json_);
        reply_ = std::exchange(other.reply_, nullptr);
    }
    return *this;
}

Invoke::~Invoke() { answer(false, unanswered_text(command_)); }

void Invoke::resolve(std::string json_reply) {
    if (json_reply.empty()) {
        json_reply = "null";
    }
    answer(true, std::move(json_reply));
}

void Invoke::reject(std::string error_text) { answer(false, std::move(error_text)); }

void Invoke::answer(bool ok, std::string body) {
    if (auto reply = std::exchange(reply_, nullptr)) {
        reply(ok, std::move(body));
    }
}

// ---------------------------------------------------------------- Builder

struct Builder::Parts {
    std::vector<std::unique_ptr<Plugin>> plugins;
    std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states;
    SetupHook setup;
    InvokeHandler invoke_handler;
};

Builder::Builder() : parts_(std::make_unique<Parts>()) {}
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;
Builder::~Builder() = default;

Builder& Builder::plugin(SingleInstancePlugin plugin) {
    return this->plugin(std::make_unique<detail::SingleInstanceFacility>(std::move(plugin)));
}

Builder& Builder::plugin(DeepLinkPlugin) { return this->plugin(std::make_unique<detail::DeepLinkFacility>()); }

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
    parts_->plugins.push_back(std::move(plugin));
    return *this;
}

Builder& Builder::manage_erased(std::type_index type, std::shared_ptr<void> state) {
    for (const auto& [stored, value] : parts_->states) {
        if (stored == type) {
            return *this;
        }
    }
    parts_->states.emplace_back(type, std::move(state));
    return *this;
}

Builder& Builder::setup(SetupHook hook) {
    parts_->setup = std::move(hook);
    return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
    parts_->invoke_handler = std::move(handler);
    return *this;
}

base::Result<int> Builder::run(Context context, int argc, char** argv) {
    std::vector<std::string> args;
    bool automation = false;
    for (int i = 0; i < argc; ++i) {
        if (i > 0 && argv[i] == automation_flag) {
            automation = true;
        } else {
            args.emplace_back(argv[i]);
        }
    }

    auto grant = PermissionGrant::resolve(context.capabilities);
    if (!grant) {
        return base::fail(grant.error());
    }

    auto core = std::make_shared<detail::AppCore>();
    core->context = std::move(context);
    core->grant = std::move(*grant);
    core->states = std::move(parts_->states);
    core->plugins = std::move(parts_->plugins);
    core->main_thread = std::this_thread::get_id();
    for (const auto& plugin : core->plugins) {
        if (auto* deep_link = dynamic_cast<detail::DeepLinkFacility*>(plugin.get())) {
            core->deep_link = deep_link;
        }
    }
    try {
        core->runtime = std::make_unique<base::Runtime>();
    } catch (const std::exception& error) {
        return base::fail(std::string("The async runtime could not start: ") + error.what());
    }

    AppHandle app(core);
    for (const auto& plugin : core->plugins) {
        auto started = plugin->start(app, args);
        if (!started || *started == PluginStart::end_process) {
            core->runtime->shutdown();
            if (!started) {
                return base::fail("The facility " + std::string(plugin->name()) + " could not start: " + started.error());
            }
            return 0;
        }
    }

    auto code = detail::run_event_loop(core, {automation, std::move(parts_->setup), std::move(parts_->invoke_handler)});
    // The facilities' work ends with the loop. Dropping them also drops the
    // handles their subscribers hold, which would otherwise keep the
    // application alive in a cycle.
    core->deep_link = nullptr;
    core->plugins.clear();
    return code;
}

}  // namespace framework
