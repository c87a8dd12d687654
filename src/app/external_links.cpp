#include "app/external_links.hpp"

#include <optional>
#include <utility>

#include "base/text.hpp"
#include "base/url.hpp"
#include "zelvo/build_config.hpp"

namespace zelvo_dock_lib::app {
namespace {

// The parser gives the host in lower case, so a byte comparison suffices.
bool is_maker_host(std::string_view host) {
    const std::string_view domain = zelvo::build::web_domain;
    if (host == domain) return true;
    return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

}  // namespace

std::string link_open_error(const platform::OsError& error) { return "Could not open the link: " + error.text(); }

std::string link_open_failed() { return "Could not open the link."; }

base::Result<std::string> verified_link(std::string_view url) {
    const std::optional<base::url::Url> parsed = base::url::parse(base::text::trim(url));
    if (!parsed) return base::fail(std::string(link_invalid_text));
    // An address as host never names the maker, whatever its digits.
    if (parsed->scheme() != "https" || parsed->host_kind() != base::url::HostKind::domain ||
        !is_maker_host(parsed->host())) {
        return base::fail(std::string(link_not_verified_text));
    }
    return parsed->href();
}

platform::ProcessSpec link_opener_command(std::string href) {
    platform::ProcessSpec spec;
    spec.program = "rundll32.exe";
    spec.args = {"url.dll,FileProtocolHandler", std::move(href)};
    spec.inherit_stdin = true;
    return spec;
}

base::Status open_external(std::string_view url) {
    auto href = verified_link(url);
    if (!href) return base::fail(std::move(href.error()));
    // The opener's output is not captured: a browser it starts may keep the
    // streams open long after the opener itself has ended.
    const auto exit_code = platform::run_process_inheriting_output(link_opener_command(std::move(*href)));
    if (!exit_code) return base::fail(link_open_error(exit_code.error()));
    if (*exit_code != 0) return base::fail(link_open_failed());
    return base::ok();
}

}  // namespace zelvo_dock_lib::app
