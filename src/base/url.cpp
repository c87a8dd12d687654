#include "base/url.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "base/text.hpp"

namespace base::url {

namespace {

// ------------------------------------------------------------ code points

constexpr char32_t eof = 0xFFFFFFFF;

constexpr bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_alpha(char32_t c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
constexpr bool is_ascii_alphanumeric(char32_t c) { return is_ascii_digit(c) || is_ascii_alpha(c); }
constexpr bool is_ascii_hex_digit(char32_t c) { return is_ascii_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
constexpr char ascii_lower(char32_t c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
}
constexpr unsigned hex_value(char32_t c) { return is_ascii_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

// Every character the parser tells apart is ASCII; any other code point reads
// as this one value, and its UTF-8 bytes travel with it.
constexpr char32_t non_ascii = 0x80;

std::size_t code_point_length(std::string_view utf8) {
    return static_cast<std::size_t>(
        std::count_if(utf8.begin(), utf8.end(), [](char b) { return (static_cast<unsigned char>(b) & 0xC0) != 0x80; }));
}

// Whether any byte of `text` passes `test`, which sees it as unsigned.
template <class Test>
bool any_byte(std::string_view text, Test test) {
    return std::any_of(text.begin(), text.end(), [&](char b) { return test(static_cast<unsigned char>(b)); });
}

bool is_ascii(std::string_view text) {
    return !any_byte(text, [](unsigned char b) { return b >= 0x80; });
}

// ------------------------------------------------------- percent-encoding

enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

constexpr bool in_encode_set(EncodeSet set, unsigned char b) {
    if (b < 0x20 || b > 0x7E) return true;
    switch (set) {
    case EncodeSet::c0_control:
        return false;
    case EncodeSet::fragment:
        return b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
    case EncodeSet::query:
        return b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
    case EncodeSet::special_query:
        return in_encode_set(EncodeSet::query, b) || b == '\'';
    case EncodeSet::path:
        return in_encode_set(EncodeSet::query, b) || b == '?' || b == '^' || b == '`' || b == '{' || b == '}';
    case EncodeSet::userinfo:
        return in_encode_set(EncodeSet::path, b) || b == '/' || b == ':' || b == ';' || b == '=' || b == '@' ||
               (b >= '[' && b <= ']') || b == '|';
    }
    return true;
}

void percent_encode_byte(std::string& out, unsigned char b) {
    static constexpr char digits[] = "0123456789ABCDEF";
    out += '%';
    out += digits[b >> 4];
    out += digits[b & 0xF];
}

// UTF-8 bytes of non-ASCII code points are in every set, so encoding byte by
// byte equals encoding code point by code point.
void percent_encode(std::string& out, std::string_view utf8, EncodeSet set) {
    for (const char ch : utf8) {
        const auto b = static_cast<unsigned char>(ch);
        if (in_encode_set(set, b)) {
            percent_encode_byte(out, b);
        } else {
            out += ch;
        }
    }
}

std::string percent_decode(std::string_view input) {
    std::string out;
    out.reserve(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        if (input[i] == '%' && i + 2 < input.size() && is_ascii_hex_digit(static_cast<unsigned char>(input[i + 1])) &&
            is_ascii_hex_digit(static_cast<unsigned char>(input[i + 2]))) {
            out += static_cast<char>(hex_value(static_cast<unsigned char>(input[i + 1])) * 16 +
                                     hex_value(static_cast<unsigned char>(input[i + 2])));
            i += 2;
        } else {
            out += input[i];
        }
    }
    return out;
}

// ------------------------------------------------------------------ hosts

constexpr bool is_forbidden_host_code_point(unsigned char b) {
    switch (b) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
        return true;
    default:
        return false;
    }
}

constexpr bool is_forbidden_domain_code_point(unsigned char b) {
    return is_forbidden_host_code_point(b) || b <= 0x1F || b == '%' || b == 0x7F;
}

struct Host {
    std::string text;  // serialised
    HostKind kind;
};

std::vector<std::string_view> split_on_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    parts.reserve(static_cast<std::size_t>(std::ranges::count(text, '.')) + 1);
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = text.find('.', start);
        parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) return parts;
        start = dot + 1;
    }
}

// Values beyond 32 bits only ever lead to failure, so the number saturates
// instead of overflowing.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
    if (input.empty()) return std::nullopt;
    unsigned radix = 10;
    if (input.size() >= 2 && input[0] == '0' && (input[1] | 0x20) == 'x') {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    constexpr std::uint64_t saturated = std::uint64_t{1} << 40;
    std::uint64_t value = 0;
    for (const char ch : input) {
        const auto c = static_cast<unsigned char>(ch);
        const bool digit = radix == 16 ? is_ascii_hex_digit(c) : radix == 10 ? is_ascii_digit(c) : c >= '0' && c <= '7';
        if (!digit) return std::nullopt;
        value = std::min(value * radix + hex_value(c), saturated);
    }
    return value;
}

bool ends_in_a_number(std::string_view input) {
    auto parts = split_on_dots(input);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    if (!last.empty() && !any_byte(last, [](unsigned char b) { return !is_ascii_digit(b); })) return true;
    return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
    auto parts = split_on_dots(input);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (const auto part : parts) {
        const auto number = parse_ipv4_number(part);
        if (!number) return std::nullopt;
        numbers.push_back(*number);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return std::nullopt;
    }
    if (numbers.back() >= std::uint64_t{1} << (8 * (5 - numbers.size()))) return std::nullopt;
    std::uint64_t ipv4 = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(ipv4);
}

std::string serialise_ipv4(std::uint32_t address) {
    return std::to_string(address >> 24) + '.' + std::to_string((address >> 16) & 0xFF) + '.' +
           std::to_string((address >> 8) & 0xFF) + '.' + std::to_string(address & 0xFF);
}

using Ipv6 = std::array<std::uint16_t, 8>;

std::optional<Ipv6> parse_ipv6(std::string_view input) {
    Ipv6 address{};
    std::size_t piece_index = 0;
    std::optional<std::size_t> compress;
    std::size_t pointer = 0;
    const auto c = [&] { return pointer < input.size() ? static_cast<unsigned char>(input[pointer]) : eof; };

    if (c() == ':') {
        if (pointer + 1 >= input.size() || input[pointer + 1] != ':') return std::nullopt;
        pointer += 2;
        compress = ++piece_index;
    }
    while (c() != eof) {
        if (piece_index == 8) return std::nullopt;
        if (c() == ':') {
            if (compress) return std::nullopt;
            ++pointer;
            compress = ++piece_index;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && is_ascii_hex_digit(c())) {
            value = value * 0x10 + hex_value(c());
            ++pointer;
            ++length;
        }
        if (c() == '.') {
            if (length == 0) return std::nullopt;
            pointer -= length;
            if (piece_index > 6) return std::nullopt;
            int numbers_seen = 0;
            while (c() != eof) {
                std::optional<unsigned> ipv4_piece;
                if (numbers_seen > 0) {
                    if (c() == '.' && numbers_seen < 4) {
                        ++pointer;
                    } else {
                        return std::nullopt;
                    }
                }
                if (!is_ascii_digit(c())) return std::nullopt;
                while (is_ascii_digit(c())) {
                    const unsigned number = c() - '0';
                    if (!ipv4_piece) {
                        ipv4_piece = number;
                    } else if (*ipv4_piece == 0) {
                        return std::nullopt;
                    } else {
                        *ipv4_piece = *ipv4_piece * 10 + number;
                    }
                    if (*ipv4_piece > 255) return std::nullopt;
                    ++pointer;
                }
                address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        }
        if (c() == ':') {
            ++pointer;
            if (c() == eof) return std::nullopt;
        } else if (c() != eof) {
            return std::nullopt;
        }
        address[piece_index] = static_cast<std::uint16_t>(value);
        ++piece_index;
    }
    if (compress) {
        std::size_t swaps = piece_index - *compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index], address[*compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        return std::nullopt;
    }
    return address;
}

std::string serialise_ipv6(const Ipv6& address) {
    // The first longest run of two or more zero pieces is written as "::".
    std::optional<std::size_t> compress;
    std::size_t longest = 1;
    for (std::size_t i = 0; i < 8;) {
        std::size_t end = i;
        while (end < 8 && address[end] == 0) ++end;
        if (end - i > longest) {
            compress = i;
            longest = end - i;
        }
        i = end == i ? i + 1 : end;
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < 8; ++i) {
        if (compress && i == *compress) {
            out += i == 0 ? "::" : ":";
            i += longest - 1;
            continue;
        }
        bool leading = true;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned nibble = (address[i] >> shift) & 0xF;
            if (leading && nibble == 0 && shift != 0) continue;
            leading = false;
            out += digits[nibble];
        }
        if (i != 7) out += ':';
    }
    return out;
}

std::optional<Host> parse_opaque_host(std::string_view input) {
    if (any_byte(input, is_forbidden_host_code_point)) return std::nullopt;
    Host host{{}, HostKind::opaque};
    percent_encode(host.text, input, EncodeSet::c0_control);
    if (host.text.empty()) host.kind = HostKind::empty;
    return host;
}

std::optional<Host> parse_host(std::string_view input, bool is_opaque) {
    if (!input.empty() && input.front() == '[') {
        if (input.size() < 2 || input.back() != ']') return std::nullopt;
        const auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return std::nullopt;
        return Host{'[' + serialise_ipv6(*address) + ']', HostKind::ipv6};
    }
    if (is_opaque) return parse_opaque_host(input);
    const std::string domain = text::from_utf8_lossy(percent_decode(input));
    auto ascii = domain_to_ascii(domain, false);
    if (!ascii) return std::nullopt;
    if (ends_in_a_number(*ascii)) {
        const auto address = parse_ipv4(*ascii);
        if (!address) return std::nullopt;
        return Host{serialise_ipv4(*address), HostKind::ipv4};
    }
    return Host{std::move(*ascii), HostKind::domain};
}

// ------------------------------------------------------------------- IDNA

class Idna {
public:
    explicit Idna(std::uint32_t options) {
        UErrorCode status = U_ZERO_ERROR;
        idna_ = uidna_openUTS46(options, &status);
        if (U_FAILURE(status)) idna_ = nullptr;
    }
    ~Idna() {
        if (idna_) uidna_close(idna_);
    }
    Idna(const Idna&) = delete;
    Idna& operator=(const Idna&) = delete;

    // UTS #46 ToASCII; the errors ICU recorded, masked by `ignored`, make it
    // fail.
    std::optional<std::string> to_ascii(std::string_view name, std::uint32_t ignored) const {
        if (!idna_ || name.size() > INT32_MAX / 4) return std::nullopt;
        std::string out(name.size() + 64, '\0');
        for (int attempt = 0; attempt < 2; ++attempt) {
            UErrorCode status = U_ZERO_ERROR;
            UIDNAInfo info{};
            info.size = static_cast<std::int16_t>(sizeof(UIDNAInfo));
            const auto length = uidna_nameToASCII_UTF8(idna_, name.data(), static_cast<std::int32_t>(name.size()),
                                                       out.data(), static_cast<std::int32_t>(out.size()), &info,
                                                       &status);
            if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
                out.assign(static_cast<std::size_t>(length), '\0');
                continue;
            }
            if (U_FAILURE(status) || (info.errors & ~ignored) != 0) return std::nullopt;
            out.resize(static_cast<std::size_t>(length));
            return out;
        }
        return std::nullopt;
    }

private:
    UIDNA* idna_ = nullptr;
};

// CheckBidi, CheckJoiners and nontransitional processing always; the strict
// form adds UseSTD3ASCIIRules. CheckHyphens and VerifyDnsLength follow
// strictness too, which ICU has no switch for: their errors are masked off.
constexpr std::uint32_t idna_options =
    UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE;
constexpr std::uint32_t lax_idna_errors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                          UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                          UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

std::optional<std::string> uts46_to_ascii(std::string_view domain, bool be_strict) {
    static const Idna lax(idna_options);
    static const Idna strict(idna_options | UIDNA_USE_STD3_RULES);
    return be_strict ? strict.to_ascii(domain, 0) : lax.to_ascii(domain, lax_idna_errors);
}

// ---------------------------------------------------------------- schemes

bool is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

std::optional<unsigned> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool is_windows_drive_letter(std::string_view text) {
    return text.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(text[0])) &&
           (text[1] == ':' || text[1] == '|');
}

bool is_normalised_windows_drive_letter(std::string_view text) {
    return is_windows_drive_letter(text) && text[1] == ':';
}

bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower) {
    return text.size() == lower.size() && std::equal(text.begin(), text.end(), lower.begin(), [](char a, char b) {
               return ascii_lower(static_cast<unsigned char>(a)) == b;
           });
}

bool is_single_dot_segment(std::string_view segment) {
    return segment == "." || equals_ignoring_ascii_case(segment, "%2e");
}

bool is_double_dot_segment(std::string_view segment) {
    return segment == ".." || equals_ignoring_ascii_case(segment, ".%2e") ||
           equals_ignoring_ascii_case(segment, "%2e.") || equals_ignoring_ascii_case(segment, "%2e%2e");
}

}  // namespace

// ------------------------------------------------------------- the record

struct Url::Parts {
    std::string scheme;
    std::string username;
    std::string password;
    std::optional<std::string> host;  // serialised
    HostKind host_kind = HostKind::none;
    std::optional<unsigned> port;
    bool opaque_path = false;
    std::string opaque;               // the path when it is opaque
    std::vector<std::string> path;    // the path otherwise
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    bool special() const { return is_special_scheme(scheme); }

    void set_host(Host parsed) {
        host = std::move(parsed.text);
        host_kind = parsed.kind;
    }

    void copy_host(const Parts& from) {
        host = from.host;
        host_kind = from.host_kind;
    }

    void copy_authority(const Parts& from) {
        username = from.username;
        password = from.password;
        copy_host(from);
        port = from.port;
    }

    void shorten_path() {
        if (scheme == "file" && path.size() == 1 && is_normalised_windows_drive_letter(path[0])) return;
        if (!path.empty()) path.pop_back();
    }

    static Parts of(const Url& url) {
        Parts parts;
        parts.scheme = url.scheme();
        parts.username = url.username();
        parts.password = url.password();
        if (url.host_kind() != HostKind::none) {
            parts.host = std::string(url.hostname());
            parts.host_kind = url.host_kind();
        }
        parts.port = url.port();
        parts.opaque_path = url.has_opaque_path();
        const std::string_view path = url.pathname();
        if (parts.opaque_path) {
            parts.opaque = path;
        } else {
            // A listed path is "/" before each segment, and no segment holds a "/".
            parts.path.reserve(static_cast<std::size_t>(std::ranges::count(path, '/')));
            for (std::size_t slash = 0; slash < path.size();) {
                const std::size_t next = std::min(path.find('/', slash + 1), path.size());
                parts.path.emplace_back(path.substr(slash + 1, next - slash - 1));
                slash = next;
            }
        }
        if (url.at_.query_begin != npos) {
            const std::size_t end = url.at_.hash_begin != npos ? url.at_.hash_begin : url.href_.size();
            parts.query = url.href_.substr(url.at_.query_begin + 1, end - url.at_.query_begin - 1);
        }
        if (url.at_.hash_begin != npos) parts.fragment = url.href_.substr(url.at_.hash_begin + 1);
        return parts;
    }

    // An upper bound of the serialisation's length, so that it is built in
    // one allocation.
    std::size_t serialised_size() const {
        std::size_t size = scheme.size() + username.size() + password.size() + opaque.size() + 32;
        if (host) size += host->size();
        for (const auto& segment : path) size += segment.size() + 1;
        if (query) size += query->size();
        if (fragment) size += fragment->size();
        return size;
    }

    Url serialise() const {
        Url url;
        std::string& out = url.href_;
        Offsets& at = url.at_;
        out.reserve(serialised_size());
        out = scheme;
        at.scheme_end = out.size();
        out += ':';
        if (host) {
            out += "//";
            at.username_begin = at.username_end = at.password_begin = at.password_end = out.size();
            if (!username.empty() || !password.empty()) {
                out += username;
                at.username_end = at.password_begin = at.password_end = out.size();
                if (!password.empty()) {
                    out += ':';
                    at.password_begin = out.size();
                    out += password;
                    at.password_end = out.size();
                }
                out += '@';
            }
            at.host_begin = out.size();
            out += *host;
            at.host_end = out.size();
            if (port) out += ':' + std::to_string(*port);
        } else {
            at.username_begin = at.username_end = at.password_begin = at.password_end = at.host_begin = at.host_end =
                out.size();
            // Keeps a path that begins with an empty segment from reading back
            // as a host.
            if (!opaque_path && path.size() > 1 && path[0].empty()) out += "/.";
        }
        at.path_begin = out.size();
        if (opaque_path) {
            out += opaque;
        } else {
            for (const auto& segment : path) {
                out += '/';
                out += segment;
            }
        }
        at.path_end = out.size();
        if (query) {
            at.query_begin = out.size();
            out += '?';
            out += *query;
        }
        if (fragment) {
            at.hash_begin = out.size();
            out += '#';
            out += *fragment;
        }
        at.port = port;
        at.host_kind = host ? host_kind : HostKind::none;
        at.opaque_path = opaque_path;
        return url;
    }
};

namespace {

// ----------------------------------------------------------------- parser

class Parser {
public:
    // `input` is well-formed UTF-8.
    Parser(std::string input, const Url::Parts* base) : input_(std::move(input)), base_(base) {
        // In ASCII text, the usual case, a code point's index is its byte
        // offset and no table is needed.
        if (is_ascii(input_)) return;
        starts_.reserve(input_.size() + 1);
        for (std::size_t i = 0; i < input_.size(); ++i) {
            if ((static_cast<unsigned char>(input_[i]) & 0xC0) != 0x80) starts_.push_back(i);
        }
        starts_.push_back(input_.size());
    }

    std::optional<Url::Parts> run();

private:
    enum class State {
        scheme_start, scheme, no_scheme, special_relative_or_authority, path_or_authority, relative, relative_slash,
        special_authority_slashes, special_authority_ignore_slashes, authority, host, port, file, file_slash,
        file_host, path_start, path, opaque_path, query, fragment,
    };

    char32_t at(std::ptrdiff_t index) const {
        if (index < 0 || static_cast<std::size_t>(index) >= code_points()) return eof;
        const auto lead = static_cast<unsigned char>(input_[start_of(static_cast<std::size_t>(index))]);
        return lead < 0x80 ? lead : non_ascii;
    }
    // The UTF-8 bytes of the current code point.
    std::string_view current() const {
        const auto i = static_cast<std::size_t>(pointer_);
        return std::string_view(input_).substr(start_of(i), start_of(i + 1) - start_of(i));
    }
    // The code point after the current one ("remaining" starts with it).
    char32_t next() const { return at(pointer_ + 1); }

    bool starts_with_windows_drive_letter(std::ptrdiff_t from) const {
        const char32_t third = at(from + 2);
        return is_ascii_alpha(at(from)) && (at(from + 1) == ':' || at(from + 1) == '|') &&
               (third == eof || third == '/' || third == '\\' || third == '?' || third == '#');
    }

    bool is_separator(char32_t c) const { return c == '/' || (url_.special() && c == '\\'); }
    // Whether `c` ends the authority, a host, a port or a path segment.
    bool ends_component(char32_t c) const { return c == eof || c == '?' || c == '#' || is_separator(c); }

    // Starts the query at "?" or the fragment at "#"; false for anything else.
    bool enter_query_or_fragment(char32_t c) {
        if (c == '?') {
            url_.query.emplace();
            state_ = State::query;
        } else if (c == '#') {
            url_.fragment.emplace();
            state_ = State::fragment;
        } else {
            return false;
        }
        return true;
    }

    bool step(char32_t c);
    void path_step(char32_t c);
    bool port_step(char32_t c);

    std::string input_;
    std::size_t code_points() const { return starts_.empty() ? input_.size() : starts_.size() - 1; }
    // The byte offset of a code point, or of the end.
    std::size_t start_of(std::size_t index) const { return starts_.empty() ? index : starts_[index]; }

    // Where each code point begins, and the end; empty for ASCII text.
    std::vector<std::size_t> starts_;
    const Url::Parts* base_;
    Url::Parts url_;
    State state_ = State::scheme_start;
    std::string buffer_;
    bool at_sign_seen_ = false, inside_brackets_ = false, password_token_seen_ = false;
    std::ptrdiff_t pointer_ = 0;
};

std::optional<Url::Parts> Parser::run() {
    for (;; ++pointer_) {
        if (!step(at(pointer_))) return std::nullopt;
        if (pointer_ >= static_cast<std::ptrdiff_t>(code_points())) return std::move(url_);
    }
}

// One run of the state machine on `c`; false on failure.
bool Parser::step(char32_t c) {
    switch (state_) {
    case State::scheme_start:
        if (is_ascii_alpha(c)) {
            buffer_ += ascii_lower(c);
            state_ = State::scheme;
        } else {
            state_ = State::no_scheme;
            --pointer_;
        }
        break;

    case State::scheme:
        if (is_ascii_alphanumeric(c) || c == '+' || c == '-' || c == '.') {
            buffer_ += ascii_lower(c);
        } else if (c == ':') {
            url_.scheme = std::move(buffer_);
            buffer_.clear();
            if (url_.scheme == "file") {
                state_ = State::file;
            } else if (url_.special() && base_ && base_->scheme == url_.scheme) {
                state_ = State::special_relative_or_authority;
            } else if (url_.special()) {
                state_ = State::special_authority_slashes;
            } else if (next() == '/') {
                state_ = State::path_or_authority;
                ++pointer_;
            } else {
                url_.opaque_path = true;
                state_ = State::opaque_path;
            }
        } else {
            buffer_.clear();
            state_ = State::no_scheme;
            pointer_ = -1;
        }
        break;

    case State::no_scheme:
        if (!base_ || (base_->opaque_path && c != '#')) return false;
        if (base_->opaque_path) {
            url_.scheme = base_->scheme;
            url_.opaque_path = true;
            url_.opaque = base_->opaque;
            url_.query = base_->query;
            url_.fragment.emplace();
            state_ = State::fragment;
        } else {
            state_ = base_->scheme != "file" ? State::relative : State::file;
            --pointer_;
        }
        break;

    case State::special_relative_or_authority:
        if (c == '/' && next() == '/') {
            state_ = State::special_authority_ignore_slashes;
            ++pointer_;
        } else {
            state_ = State::relative;
            --pointer_;
        }
        break;

    case State::path_or_authority:
        if (c == '/') {
            state_ = State::authority;
        } else {
            state_ = State::path;
            --pointer_;
        }
        break;

    case State::relative:
        url_.scheme = base_->scheme;
        if (is_separator(c)) {
            state_ = State::relative_slash;
        } else {
            url_.copy_authority(*base_);
            url_.path = base_->path;
            url_.query = base_->query;
            if (!enter_query_or_fragment(c) && c != eof) {
                url_.query.reset();
                url_.shorten_path();
                state_ = State::path;
                --pointer_;
            }
        }
        break;

    case State::relative_slash:
        if (url_.special() && (c == '/' || c == '\\')) {
            state_ = State::special_authority_ignore_slashes;
        } else if (c == '/') {
            state_ = State::authority;
        } else {
            url_.copy_authority(*base_);
            state_ = State::path;
            --pointer_;
        }
        break;

    case State::special_authority_slashes:
        state_ = State::special_authority_ignore_slashes;
        if (c == '/' && next() == '/') {
            ++pointer_;
        } else {
            --pointer_;
        }
        break;

    case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
            state_ = State::authority;
            --pointer_;
        }
        break;

    case State::authority:
        if (c == '@') {
            if (at_sign_seen_) buffer_.insert(0, "%40");
            at_sign_seen_ = true;
            for (const char b : buffer_) {
                if (b == ':' && !password_token_seen_) {
                    password_token_seen_ = true;
                    continue;
                }
                percent_encode(password_token_seen_ ? url_.password : url_.username, std::string_view(&b, 1),
                               EncodeSet::userinfo);
            }
            buffer_.clear();
        } else if (ends_component(c)) {
            if (at_sign_seen_ && buffer_.empty()) return false;
            pointer_ -= static_cast<std::ptrdiff_t>(code_point_length(buffer_)) + 1;
            buffer_.clear();
            state_ = State::host;
        } else {
            buffer_ += current();
        }
        break;

    case State::host:
        if (c == ':' && !inside_brackets_) {
            if (buffer_.empty()) return false;
            auto host = parse_host(buffer_, !url_.special());
            if (!host) return false;
            url_.set_host(std::move(*host));
            buffer_.clear();
            state_ = State::port;
        } else if (ends_component(c)) {
            --pointer_;
            if (url_.special() && buffer_.empty()) return false;
            auto host = parse_host(buffer_, !url_.special());
            if (!host) return false;
            url_.set_host(std::move(*host));
            buffer_.clear();
            state_ = State::path_start;
        } else {
            if (c == '[') inside_brackets_ = true;
            if (c == ']') inside_brackets_ = false;
            buffer_ += current();
        }
        break;

    case State::port:
        return port_step(c);

    case State::file:
        url_.scheme = "file";
        url_.set_host({{}, HostKind::empty});
        if (c == '/' || c == '\\') {
            state_ = State::file_slash;
        } else if (base_ && base_->scheme == "file") {
            url_.copy_host(*base_);
            url_.path = base_->path;
            url_.query = base_->query;
            if (!enter_query_or_fragment(c) && c != eof) {
                url_.query.reset();
                if (!starts_with_windows_drive_letter(pointer_)) {
                    url_.shorten_path();
                } else {
                    url_.path.clear();
                }
                state_ = State::path;
                --pointer_;
            }
        } else {
            state_ = State::path;
            --pointer_;
        }
        break;

    case State::file_slash:
        if (c == '/' || c == '\\') {
            state_ = State::file_host;
        } else {
            if (base_ && base_->scheme == "file") {
                url_.copy_host(*base_);
                if (!starts_with_windows_drive_letter(pointer_) && !base_->path.empty() &&
                    is_normalised_windows_drive_letter(base_->path[0])) {
                    url_.path.push_back(base_->path[0]);
                }
            }
            state_ = State::path;
            --pointer_;
        }
        break;

    case State::file_host:
        if (c == eof || c == '/' || c == '\\' || c == '?' || c == '#') {
            --pointer_;
            if (is_windows_drive_letter(buffer_)) {
                // The drive letter stays in the buffer and becomes the first
                // path segment.
                state_ = State::path;
            } else if (buffer_.empty()) {
                url_.set_host({{}, HostKind::empty});
                state_ = State::path_start;
            } else {
                auto host = parse_host(buffer_, false);
                if (!host) return false;
                if (host->text == "localhost") host = Host{{}, HostKind::empty};
                url_.set_host(std::move(*host));
                buffer_.clear();
                state_ = State::path_start;
            }
        } else {
            buffer_ += current();
        }
        break;

    case State::path_start:
        if (url_.special()) {
            state_ = State::path;
            if (c != '/' && c != '\\') --pointer_;
        } else if (!enter_query_or_fragment(c) && c != eof) {
            state_ = State::path;
            if (c != '/') --pointer_;
        }
        break;

    case State::path:
        path_step(c);
        break;

    case State::opaque_path:
        if (enter_query_or_fragment(c)) {
            // The path is complete.
        } else if (c == ' ') {
            // A space just before the query or fragment is encoded so that it
            // cannot be lost as trailing space when the URL is read back.
            url_.opaque += next() == '?' || next() == '#' ? "%20" : " ";
        } else if (c != eof) {
            percent_encode(url_.opaque, current(), EncodeSet::c0_control);
        }
        break;

    case State::query:
        if (c == '#') {
            url_.fragment.emplace();
            state_ = State::fragment;
        } else if (c != eof) {
            percent_encode(*url_.query, current(), url_.special() ? EncodeSet::special_query : EncodeSet::query);
        }
        break;

    case State::fragment:
        if (c != eof) percent_encode(*url_.fragment, current(), EncodeSet::fragment);
        break;
    }
    return true;
}

bool Parser::port_step(char32_t c) {
    if (is_ascii_digit(c)) {
        buffer_ += static_cast<char>(c);
        return true;
    }
    if (!ends_component(c)) return false;
    if (!buffer_.empty()) {
        unsigned long port = 0;
        for (const char digit : buffer_) {
            port = port * 10 + static_cast<unsigned>(digit - '0');
            if (port > 0xFFFF) return false;
        }
        url_.port = port == default_port(url_.scheme) ? std::nullopt : std::optional<unsigned>(port);
        buffer_.clear();
    }
    state_ = State::path_start;
    --pointer_;
    return true;
}

void Parser::path_step(char32_t c) {
    if (!ends_component(c)) {
        percent_encode(buffer_, current(), EncodeSet::path);
        return;
    }
    const bool slash = is_separator(c);
    if (is_double_dot_segment(buffer_)) {
        url_.shorten_path();
        if (!slash) url_.path.emplace_back();
    } else if (is_single_dot_segment(buffer_)) {
        if (!slash) url_.path.emplace_back();
    } else {
        if (url_.scheme == "file" && url_.path.empty() && is_windows_drive_letter(buffer_)) buffer_[1] = ':';
        url_.path.push_back(buffer_);
    }
    buffer_.clear();
    enter_query_or_fragment(c);
}

// Leading and trailing C0 controls and spaces go, and so do tabs and line
// breaks anywhere; ill-formed UTF-8 reads as U+FFFD. ASCII bytes never occur
// inside a multi-byte sequence, so this can work on bytes.
std::string preprocess(std::string_view input) {
    std::string text = text::from_utf8_lossy(input);
    const auto is_c0_or_space = [](char b) { return static_cast<unsigned char>(b) <= 0x20; };
    const auto first = std::find_if_not(text.begin(), text.end(), is_c0_or_space);
    const auto last = std::find_if_not(text.rbegin(), std::make_reverse_iterator(first), is_c0_or_space).base();
    // In place: the text is this function's own copy.
    const auto kept_end = std::remove_if(first, last, [](char b) { return b == '\t' || b == '\n' || b == '\r'; });
    const auto kept_begin = static_cast<std::size_t>(first - text.begin());
    text.erase(kept_end, text.end());
    text.erase(0, kept_begin);
    return text;
}

}  // namespace

// ---------------------------------------------------------------- the API

std::string_view Url::slice(std::size_t begin, std::size_t end) const {
    return std::string_view(href_).substr(begin, end - begin);
}

std::string_view Url::scheme() const { return slice(0, at_.scheme_end); }
std::string_view Url::username() const { return slice(at_.username_begin, at_.username_end); }
std::string_view Url::password() const { return slice(at_.password_begin, at_.password_end); }
std::string_view Url::host() const { return slice(at_.host_begin, at_.host_end); }
std::string_view Url::hostname() const { return host(); }
std::optional<unsigned> Url::port() const { return at_.port; }
std::string_view Url::pathname() const { return slice(at_.path_begin, at_.path_end); }

std::string_view Url::search() const {
    if (at_.query_begin == npos) return {};
    const std::size_t end = at_.hash_begin != npos ? at_.hash_begin : href_.size();
    return end - at_.query_begin > 1 ? slice(at_.query_begin, end) : std::string_view();
}

std::string_view Url::hash() const {
    if (at_.hash_begin == npos || href_.size() - at_.hash_begin <= 1) return {};
    return slice(at_.hash_begin, href_.size());
}

std::optional<Url> parse(std::string_view input, const Url* base) {
    std::optional<Url::Parts> base_parts;
    if (base && !base->href().empty()) base_parts = Url::Parts::of(*base);
    auto parts = Parser(preprocess(input), base_parts ? &*base_parts : nullptr).run();
    if (!parts) return std::nullopt;
    return parts->serialise();
}

std::optional<std::string> domain_to_ascii(std::string_view domain, bool be_strict) {
    const std::string text = text::from_utf8_lossy(domain);
    if (be_strict) return uts46_to_ascii(text, true);
    // ASCII input is only lower-cased, whatever UTS #46 would say of it, as
    // the web does.
    auto result = is_ascii(text) ? std::optional(text::ascii_lower(text)) : uts46_to_ascii(text, false);
    if (!result || result->empty()) return std::nullopt;
    if (any_byte(*result, is_forbidden_domain_code_point)) return std::nullopt;
    return result;
}

}  // namespace base::url
