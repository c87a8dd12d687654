#include "base/json.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
#include <system_error>

namespace base::json {

// ---------------------------------------------------------------- documents

struct Document::Storage {
    std::deque<Node> nodes;
};

Document::Document(Document&& other) noexcept
    : text_(std::move(other.text_)),
      storage_(std::exchange(other.storage_, nullptr)),
      root_(std::exchange(other.root_, nullptr)) {}

Document& Document::operator=(Document&& other) noexcept {
    if (this != &other) {
        delete storage_;
        text_ = std::move(other.text_);
        storage_ = std::exchange(other.storage_, nullptr);
        root_ = std::exchange(other.root_, nullptr);
    }
    return *this;
}

Document::~Document() { delete storage_; }

namespace {

// Nesting deeper than this is refused: decoding and destruction recurse.
constexpr std::size_t max_depth = 512;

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

class Builder {
public:
    constexpr static std::size_t max_object_size = std::size_t(-1);
    constexpr static std::size_t max_array_size = std::size_t(-1);
    constexpr static std::size_t max_key_size = std::size_t(-1);
    constexpr static std::size_t max_string_size = std::size_t(-1);

    explicit Builder(std::deque<Node>& nodes) : nodes_(nodes) {}

    Node* root() const { return root_; }

    bool on_document_begin(boost::json::error_code&) { return true; }
    bool on_document_end(boost::json::error_code&) { return true; }

    bool on_object_begin(boost::json::error_code&) { return open(Kind::object); }
    bool on_object_end(std::size_t, boost::json::error_code&) { return close(); }
    bool on_array_begin(boost::json::error_code&) { return open(Kind::array); }
    bool on_array_end(std::size_t, boost::json::error_code&) { return close(); }

    bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
        pending_.append(s.data(), s.size());
        return true;
    }
    bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code&) {
        pending_.append(s.data(), s.size());
        Node& object = *stack_.back();
        object.members.push_back(Member{std::move(pending_), next_token_++, nullptr});
        pending_.clear();
        return true;
    }

    bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
        pending_.append(s.data(), s.size());
        return true;
    }
    bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code&) {
        pending_.append(s.data(), s.size());
        Node& node = scalar(Kind::string);
        node.text = std::move(pending_);
        pending_.clear();
        return true;
    }

    bool on_number_part(boost::json::string_view s, boost::json::error_code&) {
        pending_.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t, boost::json::string_view s, boost::json::error_code&) { return number(s); }
    bool on_uint64(std::uint64_t, boost::json::string_view s, boost::json::error_code&) { return number(s); }
    bool on_double(double, boost::json::string_view s, boost::json::error_code&) { return number(s); }

    bool on_bool(bool b, boost::json::error_code&) {
        scalar(Kind::boolean).boolean = b;
        return true;
    }
    bool on_null(boost::json::error_code&) {
        scalar(Kind::null);
        return true;
    }
    bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
    bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

private:
    Node& place() {
        Node& node = nodes_.emplace_back();
        node.token = next_token_++;
        if (stack_.empty()) {
            root_ = &node;
        } else if (Node& parent = *stack_.back(); parent.kind == Kind::object) {
            parent.members.back().value = &node;
        } else {
            parent.items.push_back(&node);
        }
        return node;
    }
    Node& scalar(Kind kind) {
        Node& node = place();
        node.kind = kind;
        return node;
    }
    bool number(boost::json::string_view s) {
        pending_.append(s.data(), s.size());
        Node& node = scalar(Kind::number);
        node.text = std::move(pending_);
        pending_.clear();
        return true;
    }
    bool open(Kind kind) {
        Node& node = scalar(kind);
        stack_.push_back(&node);
        return true;
    }
    bool close() {
        stack_.back()->end_token = next_token_++;
        stack_.pop_back();
        return true;
    }

    std::deque<Node>& nodes_;
    std::vector<Node*> stack_;
    Node* root_ = nullptr;
    std::string pending_;
    std::size_t next_token_ = 0;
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

}  // namespace

std::string Document::position_of_token(std::size_t token) const {
    return position_of_offset(text_, offset_of_token(text_, token));
}

Result<Document> parse(std::string_view text) {
    Document doc;
    doc.text_.assign(text);
    doc.storage_ = new Document::Storage;

    boost::json::parse_options options;
    options.max_depth = max_depth;
    options.allow_comments = false;
    options.allow_trailing_commas = false;
    options.allow_invalid_utf8 = false;
    boost::json::basic_parser<Builder> parser(options, doc.storage_->nodes);

    boost::json::error_code ec;
    const std::string_view input = doc.text_;
    const std::size_t consumed = parser.write_some(false, input.data(), input.size(), ec);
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
    doc.root_ = parser.handler().root();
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
            return (is_integer_text(node.text) ? "integer `" : "floating point `") + node.text + "`";
        case Kind::string: {
            std::string out = "string ";
            Writer w;
            w.string(node.text);
            return out + w.text();
        }
        case Kind::array:
            return "sequence";
        case Kind::object:
            return "map";
    }
    return "value";
}

std::string error_at(const Document& doc, std::size_t token, std::string_view message) {
    return std::string(message) + " " + doc.position_of_token(token);
}

std::string type_error(const Document& doc, const Node& node, std::string_view expected) {
    return error_at(doc, node.token, "invalid type: " + describe_unexpected(node) + ", expected " + std::string(expected));
}

std::string value_error(const Document& doc, const Node& node, std::string_view what, std::string_view expected) {
    return error_at(doc, node.token, "invalid value: " + std::string(what) + ", expected " + std::string(expected));
}

std::string invalid_length(const Document& doc, const Node& node, std::string_view record, std::size_t expected) {
    return error_at(doc, node.end_token,
                    "invalid length " + std::to_string(node.items.size()) + ", expected struct " +
                        std::string(record) + " with " + std::to_string(expected) + " elements");
}

Status decode_bool(const Document& doc, const Node& node, bool& out) {
    if (node.kind != Kind::boolean) return fail(type_error(doc, node, "a boolean"));
    out = node.boolean;
    return {};
}

Status decode_string(const Document& doc, const Node& node, std::string& out) {
    if (node.kind != Kind::string) return fail(type_error(doc, node, "a string"));
    out = node.text;
    return {};
}

Status decode_unsigned(const Document& doc, const Node& node, std::uint64_t max, std::string_view type_name,
                       std::uint64_t& out) {
    if (node.kind != Kind::number || !is_integer_text(node.text)) return fail(type_error(doc, node, type_name));
    const std::string& text = node.text;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.starts_with('-') || ec != std::errc() || end != text.data() + text.size() || value > max) {
        return fail(value_error(doc, node, "integer `" + text + "`", type_name));
    }
    out = value;
    return {};
}

Status decode_signed(const Document& doc, const Node& node, std::int64_t min, std::int64_t max,
                     std::string_view type_name, std::int64_t& out) {
    if (node.kind != Kind::number || !is_integer_text(node.text)) return fail(type_error(doc, node, type_name));
    const std::string& text = node.text;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) {
        return fail(value_error(doc, node, "integer `" + text + "`", type_name));
    }
    out = value;
    return {};
}

Status decode_double(const Document& doc, const Node& node, double& out) {
    if (node.kind != Kind::number) return fail(type_error(doc, node, "f64"));
    const std::string& text = node.text;
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc::result_out_of_range) {
        // from_chars reports both overflow and underflow. A number whose
        // magnitude is below the smallest double reads as zero; only one too
        // large for the type fails.
        const bool negative = text.starts_with('-');
        const std::string_view digits = std::string_view(text).substr(negative ? 1 : 0);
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
        return fail(error_at(doc, node.token, "number out of range"));
    }
    if (ec != std::errc() || end != text.data() + text.size()) {
        return fail(error_at(doc, node.token, "invalid number"));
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
            w.raw(node.text);
            break;
        case Kind::string:
            w.string(node.text);
            break;
        case Kind::array:
            w.begin_array();
            for (const Node* item : node.items) write_node(w, *item);
            w.end_array();
            break;
        case Kind::object:
            w.begin_object();
            for (const Member& m : node.members) {
                w.key(m.name);
                write_node(w, *m.value);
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
