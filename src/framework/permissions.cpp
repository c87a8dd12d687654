#include "framework/permissions.hpp"

#include <algorithm>
#include <array>
#include <optional>

namespace framework {

namespace {

constexpr std::string_view wire_prefix = "plugin:";
constexpr std::string_view deep_link_module = "deep-link";

// The modules whose default sets a capability may name. Several have no
// page-callable operation in this framework; their sets resolve to nothing.
constexpr std::array<std::string_view, 9> core_modules = {"app",   "event",     "window", "webview", "path",
                                                          "image", "resources", "menu",   "tray"};

constexpr std::array<FrameworkOperation, 9> operations = {{
    {"app", "name", true},
    {"app", "version", true},
    {"event", "listen", true},
    {"event", "unlisten", true},
    {"window", "start_dragging", true},
    {deep_link_module, "get_current", true},
    {deep_link_module, "register", false},
    {deep_link_module, "unregister", false},
    {deep_link_module, "is_registered", false},
}};

std::string dashed(std::string_view operation) {
    std::string text(operation);
    std::replace(text.begin(), text.end(), '_', '-');
    return text;
}

// The operations of one module that an identifier's rest ("default",
// "allow-x", "deny-x") names, or nothing when the rest is unknown.
std::optional<std::vector<std::string>> operations_named(std::string_view module, std::string_view rest) {
    std::vector<std::string> named;
    bool module_known = false;
    for (const auto& op : operations) {
        if (op.module != module) {
            continue;
        }
        module_known = true;
        if ((rest == "default" && op.in_default_set) || rest == "allow-" + dashed(op.operation) ||
            rest == "deny-" + dashed(op.operation)) {
            named.push_back(operation_wire_name(op));
        }
    }
    bool is_core_module = std::ranges::find(core_modules, module) != core_modules.end();
    if (rest == "default" && (module_known || is_core_module)) {
        return named;
    }
    if (named.empty()) {
        return std::nullopt;
    }
    return named;
}

}  // namespace

std::span<const FrameworkOperation> framework_operations() { return operations; }

bool is_framework_operation_name(std::string_view name) { return name.starts_with(wire_prefix); }

std::string operation_wire_name(const FrameworkOperation& operation) {
    return std::string(wire_prefix) + std::string(operation.module) + "|" + std::string(operation.operation);
}

std::string operation_refused_text(std::string_view name) {
    return "The operation " + std::string(name) + " is not allowed.";
}

std::string caller_refused_text(std::string_view name) {
    return "The page may not call " + std::string(name) + ".";
}

bool window_pattern_matches(std::string_view pattern, std::string_view label) {
    // Iterative glob with one back-tracking point, enough for "*" and "?".
    std::size_t p = 0, l = 0, star = std::string_view::npos, resume = 0;
    while (l < label.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == label[l])) {
            ++p;
            ++l;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = l;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            l = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

base::Result<PermissionGrant> PermissionGrant::resolve(std::span<const Capability> capabilities) {
    PermissionGrant grant;
    for (const auto& capability : capabilities) {
        Entry entry;
        entry.windows = capability.windows;
        std::vector<std::string> denied;
        for (const auto& identifier : capability.permissions) {
            std::string_view id = identifier;
            std::string_view module, rest;
            if (id.starts_with("core:")) {
                id.remove_prefix(5);
                auto colon = id.find(':');
                if (colon == std::string_view::npos) {
                    return base::fail("Unknown permission " + identifier + ".");
                }
                module = id.substr(0, colon);
                rest = id.substr(colon + 1);
                if (module == deep_link_module) {
                    return base::fail("Unknown permission " + identifier + ".");
                }
            } else if (id.starts_with("deep-link:")) {
                module = deep_link_module;
                rest = id.substr(10);
            } else {
                return base::fail("Unknown permission " + identifier + ".");
            }
            auto named = operations_named(module, rest);
            if (!named) {
                return base::fail("Unknown permission " + identifier + ".");
            }
            // The deep-link facility's operations are described but never
            // granted: the page must not read or register links.
            if (module == deep_link_module) {
                continue;
            }
            auto& target = rest.starts_with("deny-") ? denied : entry.operations;
            target.insert(target.end(), named->begin(), named->end());
        }
        std::erase_if(entry.operations, [&](const std::string& op) { return std::ranges::find(denied, op) != denied.end(); });
        if (!capability.local) {
            // A grant for pages of other origins: such pages never reach the
            // framework, so it grants nothing.
            entry.operations.clear();
            entry.windows.clear();
        }
        grant.entries_.push_back(std::move(entry));
    }
    return grant;
}

bool PermissionGrant::reaches(std::string_view window_label, bool own_origin) const {
    if (!own_origin) {
        return false;
    }
    return std::ranges::any_of(entries_, [&](const Entry& entry) {
        return std::ranges::any_of(entry.windows,
                                   [&](const std::string& pattern) { return window_pattern_matches(pattern, window_label); });
    });
}

bool PermissionGrant::allows(std::string_view window_label, bool own_origin, std::string_view name) const {
    if (!own_origin) {
        return false;
    }
    return std::ranges::any_of(entries_, [&](const Entry& entry) {
        return std::ranges::find(entry.operations, name) != entry.operations.end() &&
               std::ranges::any_of(entry.windows,
                                   [&](const std::string& pattern) { return window_pattern_matches(pattern, window_label); });
    });
}

std::vector<std::string> PermissionGrant::granted_to(std::string_view window_label) const {
    std::vector<std::string> names;
    for (const auto& op : operations) {
        auto name = operation_wire_name(op);
        if (allows(window_label, true, name)) {
            names.push_back(std::move(name));
        }
    }
    return names;
}

}  // namespace framework
