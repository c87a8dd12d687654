#pragma once
// The permission layer over the framework's own page-callable operations.
//
// An operation is named on the wire "plugin:<module>|<operation>", for
// example "plugin:window|start_dragging". A capability's permission
// identifiers resolve to operations: "core:<module>:default" is the module's
// default set, "core:<module>:allow-<operation>" one operation (its "_" written
// "-"), "core:<module>:deny-<operation>" takes one away; the deep-link
// facility's identifiers begin "deep-link:" instead of "core:<module>:". The
// deep-link facility's operations are never granted.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "framework/framework.hpp"

namespace framework {

struct FrameworkOperation {
    std::string_view module;     // "event"
    std::string_view operation;  // "listen"
    bool in_default_set = false;
};

// Every page-callable operation the framework knows, granted or not.
std::span<const FrameworkOperation> framework_operations();

// Whether a call name is a framework operation rather than a program command.
bool is_framework_operation_name(std::string_view name);

// "plugin:<module>|<operation>".
std::string operation_wire_name(const FrameworkOperation& operation);

// The text with which a framework operation that is not granted is refused.
std::string operation_refused_text(std::string_view name);

// The text with which a call from a page no grant reaches is refused.
std::string caller_refused_text(std::string_view name);

// Whether a window label matches a glob pattern ("*" any run, "?" one byte).
bool window_pattern_matches(std::string_view pattern, std::string_view label);

class PermissionGrant {
public:
    // Resolves the capabilities; fails on an identifier the framework does
    // not know.
    static base::Result<PermissionGrant> resolve(std::span<const Capability> capabilities);

    // Whether the page in window `window_label`, of the own origin or not,
    // may call the framework operation `name`.
    bool allows(std::string_view window_label, bool own_origin, std::string_view name) const;

    // Whether such a page may reach the program's commands at all.
    bool reaches(std::string_view window_label, bool own_origin) const;

    // The wire names granted to a window of the own origin (for inspection).
    std::vector<std::string> granted_to(std::string_view window_label) const;

private:
    struct Entry {
        std::vector<std::string> windows;
        std::vector<std::string> operations;  // wire names, denials removed
    };
    std::vector<Entry> entries_;
};

}  // namespace framework
