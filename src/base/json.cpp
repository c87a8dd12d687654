#include "base/json.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <charconv>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <limits>
#include <system_error>

namespace base::json {

// ---------------------------------------------------------------- documents

static_assert(sizeof(Node) == 16, "a value stays small: documents of many small values hold one each");

// Everything a document owns. Reading is done in two passes over the text:
// the first checks the syntax and counts the children of every container and
// the bytes of the strings that must be decoded; the second places every
// value straight into arrays of exactly that size. So nothing is copied or
// grown on the way, and a document costs its text, 16 bytes per value, 32
// per member and its decoded strings.
struct Document::Storage {
    std::string text;
    Node root;
    std::unique_ptr<Node[]> items;        // the elements of all arrays
    std::unique_ptr<Member[]> members;    // the members of all objects
    std::unique_ptr<char[]> decoded;      // strings and names that had escapes
};

Document::Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

const Node& Document::root() const { return storage_->root; }

std::string_view Document::text() const { return storage_->text; }

namespace {

// Nesting deeper than this is refused: decoding recurses.
constexpr std::size_t max_depth = 512;

// Sizes and counts are kept in 32 bits.
constexpr std::size_t max_text_size = std::numeric_limits<std::uint32_t>::max();

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// "at line L column C" for a byte offset into the text; the column counts
// characters, not bytes, from 1.
std::string position_of_offset(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    std::size_t line = 1;
    std::size_t column = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            ++line;
            column = 0;
        } else if ((c & 0xC0) != 0x80) {
            ++column;
        }
    }
    return "at line " + std::to_string(line) + " column " + std::to_string(column + 1);
}

// Finds the byte offset of the n-th token of a text that has already parsed
// successfully. Tokens are counted as the parser reports them: brackets
// opening and closing, keys and scalar values.
std::size_t offset_of_token(std::string_view text, std::size_t token) {
    std::size_t count = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (is_space(c) || c == ',' || c == ':') {
            ++i;
            continue;
        }
        if (count == token) return i;
        ++count;
        if (c == '"') {
            ++i;
            while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
            ++i;
        } else if (c == '{' || c == '}' || c == '[' || c == ']') {
            ++i;
        } else {
            while (i < text.size() && !is_space(text[i]) && text[i] != ',' && text[i] != ']' && text[i] != '}') ++i;
        }
    }
    return text.size();
}

// The index of a token of the document in the order of the text: a value's
// first token, a container's closing bracket or a member's name. Walks the
// values in the order of the text, counting tokens, until it meets the one
// asked for.
class TokenFinder {
public:
    enum class Want { start, end, name };
    TokenFinder(const void* target, Want want) : target_(target), want_(want) {}

    std::size_t find(const Node& root) {
        walk(root);
        return count_;
    }

private:
    bool walk(const Node& node) {
        if (&node == target_ && want_ == Want::start) return true;
        ++count_;
        for (const Member& member : node.members()) {
            if (&member == target_ && want_ == Want::name) return true;
            ++count_;
            if (walk(member.value)) return true;
        }
        for (const Node& item : node.items()) {
            if (walk(item)) return true;
        }
        if (node.kind == Kind::object || node.kind == Kind::array) {
            if (&node == target_ && want_ == Want::end) return true;
            ++count_;
        }
        return false;
    }

    const void* target_;
    Want want_;
    std::size_t count_ = 0;
};

// Handlers of Boost.JSON's basic_parser: the parser checks the syntax, the
// handlers only take note. Neither ever refuses an event.
struct HandlerLimits {
    constexpr static std::size_t max_object_size = std::size_t(-1);
    constexpr static std::size_t max_array_size = std::size_t(-1);
    constexpr static std::size_t max_key_size = std::size_t(-1);
    constexpr static std::size_t max_string_size = std::size_t(-1);
};

// Whether `piece` lies inside `text`, so that it can be kept as a view of it.
bool lies_in(std::string_view text, boost::json::string_view piece) {
    const auto begin = reinterpret_cast<std::uintptr_t>(text.data());
    const auto at = reinterpret_cast<std::uintptr_t>(piece.data());
    return at >= begin && at - begin <= text.size() && piece.size() <= text.size() - (at - begin);
}

// A text that arrives in pieces (a string with escapes, a name) or outside
// the input is copied; one that arrives whole from the input is a view of it.
// Both passes decide alike, so the first can count the bytes to copy.
class TextPieces {
public:
    void part(boost::json::string_view s) {
        pending_.append(s.data(), s.size());
        parted_ = true;
    }
    // Calls keep(view) for a text of the input or copy(whole text) otherwise.
    template <class Keep, class Copy>
    void end(std::string_view input, boost::json::string_view s, Keep keep, Copy copy) {
        if (!parted_ && lies_in(input, s)) {
            keep(std::string_view(s.data(), s.size()));
        } else {
            pending_.append(s.data(), s.size());
            copy(std::string_view(pending_));
        }
        pending_.clear();
        parted_ = false;
    }

private:
    std::string pending_;
    bool parted_ = false;
};

// First pass: the number of children of every container, in the order in
// which they open, and the bytes of text to copy.
class Counter : public HandlerLimits {
public:
    explicit Counter(std::string_view input) : input_(input) {}

    std::vector<std::uint32_t> counts;  // per container, in opening order
    std::size_t items = 0;
    std::size_t members = 0;
    std::size_t copied_bytes = 0;

    bool on_document_begin(boost::json::error_code&) { return true; }
    bool on_document_end(boost::json::error_code&) { return true; }

    bool on_object_begin(boost::json::error_code&) { return open(); }
    bool on_object_end(std::size_t n, boost::json::error_code&) {
        members += n;
        return close(n);
    }
    bool on_array_begin(boost::json::error_code&) { return open(); }
    bool on_array_end(std::size_t n, boost::json::error_code&) {
        items += n;
        return close(n);
    }

    bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) { return part(s); }
    bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code&) { return text(s); }
    bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) { return part(s); }
    bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code&) { return text(s); }
    bool on_number_part(boost::json::string_view s, boost::json::error_code&) { return part(s); }
    bool on_int64(std::int64_t, boost::json::string_view s, boost::json::error_code&) { return text(s); }
    bool on_uint64(std::uint64_t, boost::json::string_view s, boost::json::error_code&) { return text(s); }
    bool on_double(double, boost::json::string_view s, boost::json::error_code&) { return text(s); }
    bool on_bool(bool, boost::json::error_code&) { return true; }
    bool on_null(boost::json::error_code&) { return true; }
    bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
    bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

private:
    bool open() {
        open_.push_back(counts.size());
        counts.push_back(0);
        return true;
    }
    bool close(std::size_t n) {
        counts[open_.back()] = static_cast<std::uint32_t>(n);
        open_.pop_back();
        return true;
    }
    bool part(boost::json::string_view s) {
        pieces_.part(s);
        return true;
    }
    bool text(boost::json::string_view s) {
        pieces_.end(input_, s, [](std::string_view) {}, [&](std::string_view whole) { copied_bytes += whole.size(); });
        return true;
    }

    std::string_view input_;
    std::vector<std::size_t> open_;
    TextPieces pieces_;
};

// Second pass: every value placed where the counts of the first pass say.
class Placer : public HandlerLimits {
public:
    // Where the values go: the root, and arrays of the sizes that the first
    // pass counted.
    struct Destination {
        Node* root;
        Node* items;
        Member* members;
        char* copies;
    };

    Placer(std::string_view input, const std::vector<std::uint32_t>& counts, Destination destination)
        : input_(input),
          counts_(counts),
          root_(*destination.root),
          next_item_(destination.items),
          next_member_(destination.members),
          next_copy_(destination.copies) {}

    bool on_document_begin(boost::json::error_code&) { return true; }
    bool on_document_end(boost::json::error_code&) { return true; }

    bool on_object_begin(boost::json::error_code&) {
        Node& node = place(Kind::object);
        node.data = next_member_;
        next_member_ += node.size;
        return true;
    }
    bool on_object_end(std::size_t, boost::json::error_code&) { return close(); }
    bool on_array_begin(boost::json::error_code&) {
        Node& node = place(Kind::array);
        node.data = next_item_;
        next_item_ += node.size;
        return true;
    }
    bool on_array_end(std::size_t, boost::json::error_code&) { return close(); }

    bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) { return part(s); }
    bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code&) {
        Open& object = open_.back();
        Member& member = static_cast<Member*>(const_cast<void*>(object.node->data))[object.filled++];
        member.name = keep(s);
        return true;
    }
    bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) { return part(s); }
    bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code&) {
        return text(Kind::string, s);
    }
    bool on_number_part(boost::json::string_view s, boost::json::error_code&) { return part(s); }
    bool on_int64(std::int64_t, boost::json::string_view s, boost::json::error_code&) { return text(Kind::number, s); }
    bool on_uint64(std::uint64_t, boost::json::string_view s, boost::json::error_code&) {
        return text(Kind::number, s);
    }
    bool on_double(double, boost::json::string_view s, boost::json::error_code&) { return text(Kind::number, s); }
    bool on_bool(bool b, boost::json::error_code&) {
        place(Kind::boolean).boolean = b;
        return true;
    }
    bool on_null(boost::json::error_code&) {
        place(Kind::null);
        return true;
    }
    bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
    bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

private:
    struct Open {
        Node* node;
        std::uint32_t filled;  // children placed so far
    };

    // The slot of the next value: the root, the value of the member just
    // named, or the next element of the array.
    Node& place(Kind kind) {
        Node* node = &root_;
        if (!open_.empty()) {
            Open& parent = open_.back();
            if (parent.node->kind == Kind::object) {
                node = &static_cast<Member*>(const_cast<void*>(parent.node->data))[parent.filled - 1].value;
            } else {
                node = &static_cast<Node*>(const_cast<void*>(parent.node->data))[parent.filled++];
            }
        }
        node->kind = kind;
        if (kind == Kind::object || kind == Kind::array) {
            node->size = counts_[next_count_++];
            open_.push_back(Open{node, 0});
        }
        return *node;
    }
    bool close() {
        open_.pop_back();
        return true;
    }
    bool part(boost::json::string_view s) {
        pieces_.part(s);
        return true;
    }
    std::string_view keep(boost::json::string_view s) {
        std::string_view kept;
        pieces_.end(
            input_, s, [&](std::string_view view) { kept = view; },
            [&](std::string_view whole) {
                std::memcpy(next_copy_, whole.data(), whole.size());
                kept = std::string_view(next_copy_, whole.size());
                next_copy_ += whole.size();
            });
        return kept;
    }
    bool text(Kind kind, boost::json::string_view s) {
        const std::string_view kept = keep(s);
        Node& node = place(kind);
        node.data = kept.data();
        node.size = static_cast<std::uint32_t>(kept.size());
        return true;
    }

    std::string_view input_;
    const std::vector<std::uint32_t>& counts_;
    Node& root_;
    Node* next_item_;
    Member* next_member_;
    char* next_copy_;
    std::size_t next_count_ = 0;
    std::vector<Open> open_;
    TextPieces pieces_;
};

std::string syntax_message(const boost::json::error_code& ec) {
    using boost::json::error;
    if (ec == error::extra_data) return "trailing characters";
    if (ec == error::incomplete) return "EOF while parsing a value";
    if (ec == error::exponent_overflow) return "number out of range";
    if (ec == error::too_deep) return "recursion limit exceeded";
    if (ec == error::expected_hex_digit) return "invalid escape";
    if (ec == error::illegal_leading_surrogate || ec == error::illegal_trailing_surrogate) {
        return "lone surrogate in hex escape";
    }
    if (ec == error::syntax) return "expected value";
    return ec.message();
}

boost::json::parse_options reading_options() {
    boost::json::parse_options options;
    options.max_depth = max_depth;
    options.allow_comments = false;
    options.allow_trailing_commas = false;
    options.allow_invalid_utf8 = false;
    return options;
}

}  // namespace

std::string Document::position_of(const Node& node) const {
    const std::size_t token = TokenFinder(&node, TokenFinder::Want::start).find(root());
    return position_of_offset(text(), offset_of_token(text(), token));
}

std::string Document::position_of_end(const Node& container) const {
    const std::size_t token = TokenFinder(&container, TokenFinder::Want::end).find(root());
    return position_of_offset(text(), offset_of_token(text(), token));
}

std::string Document::position_of_name(const Member& member) const {
    const std::size_t token = TokenFinder(&member, TokenFinder::Want::name).find(root());
    return position_of_offset(text(), offset_of_token(text(), token));
}

Result<Document> parse(std::string_view text) {
    if (text.size() > max_text_size) return fail("JSON text too large " + position_of_offset(text, 0));
    Document doc;
    doc.storage_ = std::make_unique<Document::Storage>();
    Document::Storage& storage = *doc.storage_;
    storage.text.assign(text);
    const std::string_view input = storage.text;

    boost::json::error_code ec;
    boost::json::basic_parser<Counter> counter(reading_options(), input);
    {
        const std::size_t consumed = counter.write_some(false, input.data(), input.size(), ec);
        if (ec) {
            // An empty input or one of white space only is an unexpected end.
            std::string message = syntax_message(ec);
            if (ec == boost::json::error::syntax && input.find_first_not_of(" \t\r\n") == std::string_view::npos) {
                message = "EOF while parsing a value";
            }
            return fail(message + " " + position_of_offset(input, consumed));
        }
        if (consumed < input.size()) {
            return fail("trailing characters " + position_of_offset(input, consumed));
        }
    }

    Counter& counted = counter.handler();
    storage.items = std::make_unique<Node[]>(counted.items);
    storage.members = std::make_unique<Member[]>(counted.members);
    storage.decoded = std::make_unique_for_overwrite<char[]>(counted.copied_bytes);
    const std::vector<std::uint32_t> counts = std::move(counted.counts);
    boost::json::basic_parser<Placer> placer(
        reading_options(), input, counts,
        Placer::Destination{&storage.root, storage.items.get(), storage.members.get(), storage.decoded.get()});
    placer.write_some(false, input.data(), input.size(), ec);
    // The text passed the same parser once already.
    if (ec) return fail(syntax_message(ec) + " " + position_of_offset(input, 0));
    return doc;
}

// ---------------------------------------------------------------- decoding

namespace detail {

namespace {

bool is_integer_text(std::string_view text) {
    return text.find_first_of(".eE") == std::string_view::npos;
}

}  // namespace

std::string describe_unexpected(const Node& node) {
    switch (node.kind) {
        case Kind::null:
            return "null";
        case Kind::boolean:
            return node.boolean ? "boolean `true`" : "boolean `false`";
        case Kind::number:
            return (is_integer_text(node.text()) ? "integer `" : "floating point `") + std::string(node.text()) + "`";
        case Kind::string: {
            std::string out = "string ";
            Writer w;
            w.string(node.text());
            return out + w.text();
        }
        case Kind::array:
            return "sequence";
        case Kind::object:
            return "map";
    }
    return "value";
}

std::string error_at(const Document& doc, const Node& node, std::string_view message) {
    return std::string(message) + " " + doc.position_of(node);
}

std::string error_at_end(const Document& doc, const Node& container, std::string_view message) {
    return std::string(message) + " " + doc.position_of_end(container);
}

std::string error_at_name(const Document& doc, const Member& member, std::string_view message) {
    return std::string(message) + " " + doc.position_of_name(member);
}

std::string type_error(const Document& doc, const Node& node, std::string_view expected) {
    return error_at(doc, node, "invalid type: " + describe_unexpected(node) + ", expected " + std::string(expected));
}

std::string value_error(const Document& doc, const Node& node, std::string_view what, std::string_view expected) {
    return error_at(doc, node, "invalid value: " + std::string(what) + ", expected " + std::string(expected));
}

std::string invalid_length(const Document& doc, const Node& node, std::string_view record, std::size_t expected) {
    return error_at_end(doc, node,
                    "invalid length " + std::to_string(node.size) + ", expected struct " +
                        std::string(record) + " with " + std::to_string(expected) + " elements");
}

Status decode_bool(const Document& doc, const Node& node, bool& out) {
    if (node.kind != Kind::boolean) return fail(type_error(doc, node, "a boolean"));
    out = node.boolean;
    return {};
}

Status decode_string(const Document& doc, const Node& node, std::string& out) {
    if (node.kind != Kind::string) return fail(type_error(doc, node, "a string"));
    out.assign(node.text());
    return {};
}

Status decode_unsigned(const Document& doc, const Node& node, std::uint64_t max, std::string_view type_name,
                       std::uint64_t& out) {
    if (node.kind != Kind::number || !is_integer_text(node.text())) return fail(type_error(doc, node, type_name));
    const std::string_view text = node.text();
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.starts_with('-') || ec != std::errc() || end != text.data() + text.size() || value > max) {
        return fail(value_error(doc, node, "integer `" + std::string(text) + "`", type_name));
    }
    out = value;
    return {};
}

Status decode_signed(const Document& doc, const Node& node, std::int64_t min, std::int64_t max,
                     std::string_view type_name, std::int64_t& out) {
    if (node.kind != Kind::number || !is_integer_text(node.text())) return fail(type_error(doc, node, type_name));
    const std::string_view text = node.text();
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) {
        return fail(value_error(doc, node, "integer `" + std::string(text) + "`", type_name));
    }
    out = value;
    return {};
}

Status decode_double(const Document& doc, const Node& node, double& out) {
    if (node.kind != Kind::number) return fail(type_error(doc, node, "f64"));
    const std::string_view text = node.text();
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc::result_out_of_range) {
        // from_chars reports both overflow and underflow. A number whose
        // magnitude is below the smallest double reads as zero; only one too
        // large for the type fails.
        const bool negative = text.starts_with('-');
        const std::string_view digits = text.substr(negative ? 1 : 0);
        const auto exp_at = digits.find_first_of("eE");
        const std::string_view mantissa = digits.substr(0, exp_at);
        long long exponent = 0;
        if (exp_at != std::string_view::npos) {
            std::string_view e = digits.substr(exp_at + 1);
            if (e.starts_with('+')) e.remove_prefix(1);
            if (std::from_chars(e.data(), e.data() + e.size(), exponent).ec != std::errc()) {
                exponent = e.starts_with('-') ? -100000 : 100000;
            }
        }
        // Decimal position of the first significant digit.
        const std::string_view int_part = mantissa.substr(0, mantissa.find('.'));
        long long magnitude = 0;
        const auto first_nonzero = int_part.find_first_not_of('0');
        if (first_nonzero != std::string_view::npos) {
            magnitude = static_cast<long long>(int_part.size() - first_nonzero);
        } else if (const auto dot = mantissa.find('.'); dot != std::string_view::npos) {
            const auto frac = mantissa.substr(dot + 1);
            const auto nz = frac.find_first_not_of('0');
            magnitude = nz == std::string_view::npos ? -100000 : -static_cast<long long>(nz);
        }
        if (magnitude + exponent <= 0) {
            out = negative ? -0.0 : 0.0;
            return {};
        }
        return fail(error_at(doc, node, "number out of range"));
    }
    if (ec != std::errc() || end != text.data() + text.size()) {
        return fail(error_at(doc, node, "invalid number"));
    }
    out = value;
    return {};
}

namespace {

void write_node(Writer& w, const Node& node) {
    switch (node.kind) {
        case Kind::null:
            w.null();
            break;
        case Kind::boolean:
            w.boolean(node.boolean);
            break;
        case Kind::number:
            w.raw(node.text());
            break;
        case Kind::string:
            w.string(node.text());
            break;
        case Kind::array:
            w.begin_array();
            for (const Node& item : node.items()) write_node(w, item);
            w.end_array();
            break;
        case Kind::object:
            w.begin_object();
            for (const Member& m : node.members()) {
                w.key(m.name);
                write_node(w, m.value);
            }
            w.end_object();
            break;
    }
}

}  // namespace

Status decode_raw(const Document&, const Node& node, RawValue& out) {
    Writer w;
    write_node(w, node);
    out.text = std::move(w).text();
    return {};
}

}  // namespace detail

// ---------------------------------------------------------------- writing

void append_escaped(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 0xF]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

std::string format_double(double value) {
    if (!std::isfinite(value)) return "null";
    // The shortest digits that read back to the same value, laid out
    // positionally for moderate exponents and in scientific form otherwise.
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view sci(buffer, static_cast<std::size_t>(result.ptr - buffer));
    std::string out;
    if (sci.starts_with('-')) {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    const auto e = sci.find('e');
    std::string digits;
    for (const char c : sci.substr(0, e)) {
        if (c != '.') digits.push_back(c);
    }
    int exponent = 0;
    std::string_view exp_text = sci.substr(e + 1);
    if (exp_text.starts_with('+')) exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

    const int n = static_cast<int>(digits.size());
    const int point = exponent + 1;  // digits before the decimal point
    if (point > 0 && point <= 21) {
        if (n <= point) {
            out += digits;
            out.append(static_cast<std::size_t>(point - n), '0');
            out += ".0";
        } else {
            out += digits.substr(0, static_cast<std::size_t>(point));
            out.push_back('.');
            out += digits.substr(static_cast<std::size_t>(point));
        }
    } else if (point <= 0 && point > -5) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else {
        out.push_back(digits[0]);
        if (n > 1) {
            out.push_back('.');
            out += digits.substr(1);
        }
        out.push_back('e');
        out += std::to_string(exponent);
    }
    return out;
}

void Writer::separate() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!first_.empty()) {
        if (!first_.back()) out_.push_back(',');
        first_.back() = false;
    }
}

Writer& Writer::begin_object() {
    separate();
    out_.push_back('{');
    first_.push_back(true);
    return *this;
}

Writer& Writer::end_object() {
    out_.push_back('}');
    first_.pop_back();
    return *this;
}

Writer& Writer::begin_array() {
    separate();
    out_.push_back('[');
    first_.push_back(true);
    return *this;
}

Writer& Writer::end_array() {
    out_.push_back(']');
    first_.pop_back();
    return *this;
}

Writer& Writer::key(std::string_view name) {
    separate();
    append_escaped(out_, name);
    out_.push_back(':');
    after_key_ = true;
    return *this;
}

Writer& Writer::null() {
    separate();
    out_ += "null";
    return *this;
}

Writer& Writer::boolean(bool value) {
    separate();
    out_ += value ? "true" : "false";
    return *this;
}

Writer& Writer::string(std::string_view value) {
    separate();
    append_escaped(out_, value);
    return *this;
}

Writer& Writer::number(double value) {
    separate();
    out_ += format_double(value);
    return *this;
}

Writer& Writer::number(std::uint64_t value) {
    separate();
    out_ += std::to_string(value);
    return *this;
}

Writer& Writer::number(std::int64_t value) {
    separate();
    out_ += std::to_string(value);
    return *this;
}

Writer& Writer::raw(std::string_view json_text) {
    separate();
    out_ += json_text;
    return *this;
}

}  // namespace base::json
