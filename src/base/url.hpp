#pragma once
// A URL parser that follows the WHATWG URL Standard: scheme and host
// lower-cased, special schemes' paths normalised, characters outside the
// allowed sets percent-encoded, international host names in their ASCII form.
// Input and output are UTF-8; ill-formed input bytes count as U+FFFD.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace base::url {

enum class HostKind { none, empty, domain, ipv4, ipv6, opaque };

class Url {
public:
    // The whole serialisation ("href").
    const std::string& href() const { return href_; }

    std::string_view scheme() const;    // without the ":" (e.g. "https")
    std::string_view username() const;
    std::string_view password() const;
    // The serialised host without the port, "[...]" for IPv6; empty when
    // none. (The WHATWG "host" attribute is this plus ":" and the port when
    // there is one.)
    std::string_view host() const;
    std::string_view hostname() const;  // as host(), the WHATWG "hostname"
    std::optional<unsigned> port() const;  // none when absent or the scheme's default
    std::string_view pathname() const;
    std::string_view search() const;    // with the leading "?" unless empty
    std::string_view hash() const;      // with the leading "#" unless empty
    HostKind host_kind() const { return at_.host_kind; }
    bool has_opaque_path() const { return at_.opaque_path; }

    // The parser's record of a URL's components; defined with the parser.
    struct Parts;

private:
    static constexpr std::size_t npos = std::string::npos;

    std::string_view slice(std::size_t begin, std::size_t end) const;

    std::string href_;
    // Where each component lies in href_, filled by the serialiser.
    struct Offsets {
        std::size_t scheme_end = 0, username_begin = 0, username_end = 0, password_begin = 0, password_end = 0,
                    host_begin = 0, host_end = 0, path_begin = 0, path_end = 0;
        std::size_t query_begin = npos, hash_begin = npos;  // at the "?" and the "#"
        std::optional<unsigned> port;
        HostKind host_kind = HostKind::none;
        bool opaque_path = false;
    } at_;
};

// Parses `input` against an optional base URL; nothing when the input is not
// a valid URL.
std::optional<Url> parse(std::string_view input, const Url* base = nullptr);

// The WHATWG "domain to ASCII" of a host name (UTS #46 processing), or
// nothing when it fails.
std::optional<std::string> domain_to_ascii(std::string_view domain, bool be_strict = false);

}  // namespace base::url
