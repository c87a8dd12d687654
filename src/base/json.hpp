#pragma once
// The one JSON layer of the program: every record that is read from or
// written to JSON declares its fields once, and these templates read and write
// it from that declaration.
//
// A record declares:
//
//   struct CatalogPrice {
//       double amount = 0;
//       std::string currency;
//       static constexpr std::string_view json_name = "CatalogPrice";
//       static constexpr auto json_fields() {
//           return std::tuple{base::json::field("amount", &CatalogPrice::amount),
//                             base::json::field("currency", &CatalogPrice::currency)};
//       }
//   };
//
// and, where a missing key keeps the value already in the target instead of
// failing (the settings), `static constexpr bool json_missing_keeps_value = true;`.
//
// Reading rules: member names match exactly; members the record does not name
// are skipped with their whole value; a name given twice fails; a value of the
// wrong JSON type fails (null is not a text); integers refuse fractions,
// exponents and out-of-range values; only space, tab, LF and CR may surround
// the value (no byte-order mark). A record may also be given as an array of
// its values in field order. Maps (std::map<std::string, T>) keep the later of
// two equal keys. Errors name what is wrong, records as "struct Name", and end
// with "at line L column C".
//
// Writing: compact, keys in declared order, absent optionals as null, doubles
// in shortest round-trip form with a whole number keeping ".0", non-finite
// numbers as null.

#include <cstdint>
#include <limits>
#include <utility>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "base/result.hpp"

namespace base::json {

// ---------------------------------------------------------------- declaration

template <class Record, class Member>
struct Field {
    std::string_view name;
    Member Record::*member;
    using member_type = Member;
};

template <class Record, class Member>
constexpr Field<Record, Member> field(std::string_view name, Member Record::*member) {
    return {name, member};
}

template <class T>
concept JsonRecord = requires {
    { T::json_name } -> std::convertible_to<std::string_view>;
    T::json_fields();
};

template <class T>
constexpr bool missing_keeps_value() {
    if constexpr (requires { T::json_missing_keeps_value; }) {
        return T::json_missing_keeps_value;
    } else {
        return false;
    }
}

// A JSON value kept as its compact text, for payloads that pass through
// without a declared type.
struct RawValue {
    std::string text = "null";
    friend bool operator==(const RawValue&, const RawValue&) = default;
};

// ---------------------------------------------------------------- documents

enum class Kind : std::uint8_t { null, boolean, number, string, array, object };

struct Member;

// One value of a parsed document: 16 bytes, whatever its kind. Its text and
// its children lie in the document, which must outlive it.
struct Node {
    Kind kind = Kind::null;
    bool boolean = false;
    std::uint32_t size = 0;      // bytes of the text, or number of children
    const void* data = nullptr;  // the text, the first Member or the first item

    // A string's value, or a number's text as written; empty otherwise.
    std::string_view text() const {
        if (kind != Kind::string && kind != Kind::number) return {};
        return {static_cast<const char*>(data), size};
    }
    // An object's members in their order; empty otherwise.
    std::span<const Member> members() const;
    // An array's elements in their order; empty otherwise.
    std::span<const Node> items() const;
};

struct Member {
    std::string_view name;
    Node value;
};

inline std::span<const Member> Node::members() const {
    if (kind != Kind::object) return {};
    return {static_cast<const Member*>(data), size};
}

inline std::span<const Node> Node::items() const {
    if (kind != Kind::array) return {};
    return {static_cast<const Node*>(data), size};
}

// One parsed JSON text. Keeps the text so that errors can give line and
// column; nodes live as long as the document and stay where they are when it
// is moved. A document holds the text once, 16 bytes per value and 32 per
// member, and the strings that had escapes once more, decoded.
class Document {
public:
    Document();
    Document(Document&&) noexcept;
    Document& operator=(Document&&) noexcept;
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;
    ~Document();

    const Node& root() const;
    std::string_view text() const;

    // "at line L column C" of a value's first character, of a container's
    // closing bracket and of a member's name. Found by walking the document
    // (errors are rare; nothing is stored for them).
    std::string position_of(const Node& node) const;
    std::string position_of_end(const Node& container) const;
    std::string position_of_name(const Member& member) const;

private:
    friend Result<Document> parse(std::string_view text);
    struct Storage;
    std::unique_ptr<Storage> storage_;
};

// Syntax only: one JSON value with white space around it and nothing else.
Result<Document> parse(std::string_view text);

// ---------------------------------------------------------------- decoding

namespace detail {

std::string describe_unexpected(const Node& node);
std::string type_error(const Document& doc, const Node& node, std::string_view expected);
std::string value_error(const Document& doc, const Node& node, std::string_view what, std::string_view expected);
std::string error_at(const Document& doc, const Node& node, std::string_view message);
std::string error_at_end(const Document& doc, const Node& container, std::string_view message);
std::string error_at_name(const Document& doc, const Member& member, std::string_view message);

Status decode_bool(const Document& doc, const Node& node, bool& out);
Status decode_string(const Document& doc, const Node& node, std::string& out);
Status decode_unsigned(const Document& doc, const Node& node, std::uint64_t max, std::string_view type_name,
                       std::uint64_t& out);
Status decode_signed(const Document& doc, const Node& node, std::int64_t min, std::int64_t max,
                     std::string_view type_name, std::int64_t& out);
Status decode_double(const Document& doc, const Node& node, double& out);
Status decode_raw(const Document& doc, const Node& node, RawValue& out);

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class T>
struct is_string_map<std::map<std::string, T>> : std::true_type {};

template <class T>
constexpr std::string_view integer_name() {
    if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
    else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
    else return "i64";
}

}  // namespace detail

template <class T>
Status decode(const Document& doc, const Node& node, T& out);

namespace detail {

// Calls fn(index, field) for each declared field of R, stopping at the first
// call that returns false.
template <class R, class Fn>
void for_each_field(Fn&& fn) {
    constexpr auto fields = R::json_fields();
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (fn(I, std::get<I>(fields)) && ...);
    }(std::make_index_sequence<std::tuple_size_v<decltype(fields)>>{});
}

template <class R>
constexpr std::size_t field_count() {
    return std::tuple_size_v<decltype(R::json_fields())>;
}

std::string invalid_length(const Document& doc, const Node& node, std::string_view record, std::size_t expected);

template <class R>
Status decode_record_object(const Document& doc, const Node& node, R& out) {
    constexpr std::size_t count = field_count<R>();
    bool seen[count] = {};
    // A name given twice fails also when the record does not name it.
    std::unordered_set<std::string_view> unknown;
    for (const Member& m : node.members()) {
        Status status;
        bool known = false;
        for_each_field<R>([&](std::size_t index, const auto& f) {
            if (f.name != m.name) return true;
            known = true;
            if (seen[index]) {
                status = fail(error_at_name(doc, m, "duplicate field `" + std::string(m.name) + "`"));
            } else {
                seen[index] = true;
                status = decode(doc, m.value, out.*(f.member));
            }
            return false;
        });
        if (!known && !unknown.insert(m.name).second) {
            status = fail(error_at_name(doc, m, "duplicate field `" + std::string(m.name) + "`"));
        }
        if (!status) return status;
    }
    if constexpr (!missing_keeps_value<R>()) {
        Status status;
        for_each_field<R>([&](std::size_t index, const auto& f) {
            using member_type = typename std::remove_cvref_t<decltype(f)>::member_type;
            if (seen[index] || is_optional<member_type>::value) return true;
            status = fail(error_at_end(doc, node, "missing field `" + std::string(f.name) + "`"));
            return false;
        });
        if (!status) return status;
    }
    return {};
}

template <class R>
Status decode_record_array(const Document& doc, const Node& node, R& out) {
    constexpr std::size_t count = field_count<R>();
    const std::span<const Node> items = node.items();
    if (items.size() > count || (!missing_keeps_value<R>() && items.size() < count)) {
        return fail(invalid_length(doc, node, R::json_name, count));
    }
    Status status;
    for_each_field<R>([&](std::size_t index, const auto& f) {
        if (index >= items.size()) return false;
        status = decode(doc, items[index], out.*(f.member));
        return bool(status);
    });
    return status;
}

}  // namespace detail

template <class T>
Status decode(const Document& doc, const Node& node, T& out) {
    if constexpr (std::is_same_v<T, bool>) {
        return detail::decode_bool(doc, node, out);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return detail::decode_string(doc, node, out);
    } else if constexpr (std::is_same_v<T, double>) {
        return detail::decode_double(doc, node, out);
    } else if constexpr (std::is_same_v<T, RawValue>) {
        return detail::decode_raw(doc, node, out);
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
        std::uint64_t value = 0;
        auto status = detail::decode_unsigned(doc, node, std::numeric_limits<T>::max(), detail::integer_name<T>(),
                                              value);
        if (status) out = static_cast<T>(value);
        return status;
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        std::int64_t value = 0;
        auto status = detail::decode_signed(doc, node, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                            detail::integer_name<T>(), value);
        if (status) out = static_cast<T>(value);
        return status;
    } else if constexpr (detail::is_optional<T>::value) {
        if (node.kind == Kind::null) {
            out.reset();
            return {};
        }
        typename T::value_type value{};
        auto status = decode(doc, node, value);
        if (status) out = std::move(value);
        return status;
    } else if constexpr (detail::is_vector<T>::value) {
        if (node.kind != Kind::array) return fail(detail::type_error(doc, node, "a sequence"));
        T result;
        result.reserve(node.size);
        for (const Node& item : node.items()) {
            typename T::value_type value{};
            auto status = decode(doc, item, value);
            if (!status) return status;
            result.push_back(std::move(value));
        }
        out = std::move(result);
        return {};
    } else if constexpr (detail::is_string_map<T>::value) {
        if (node.kind != Kind::object) return fail(detail::type_error(doc, node, "a map"));
        T result;
        for (const Member& m : node.members()) {
            typename T::mapped_type value{};
            auto status = decode(doc, m.value, value);
            if (!status) return status;
            result.insert_or_assign(std::string(m.name), std::move(value));
        }
        out = std::move(result);
        return {};
    } else if constexpr (JsonRecord<T>) {
        if (node.kind == Kind::object) return detail::decode_record_object(doc, node, out);
        if (node.kind == Kind::array) return detail::decode_record_array(doc, node, out);
        return fail(detail::type_error(doc, node, "struct " + std::string(T::json_name)));
    } else {
        static_assert(sizeof(T) == 0, "type has no JSON reading");
    }
}

// Parse and decode into a value-initialised T.
template <class T>
Result<T> read(std::string_view text) {
    auto doc = parse(text);
    if (!doc) return fail(std::move(doc.error()));
    T value{};
    auto status = decode(*doc, doc->root(), value);
    if (!status) return fail(std::move(status.error()));
    return value;
}

// Parse and decode over an existing value: for records that keep the target's
// value for a missing key, the target supplies the defaults. On failure the
// target may be partly changed; callers decode into a copy.
template <class T>
Status read_into(std::string_view text, T& target) {
    auto doc = parse(text);
    if (!doc) return fail(std::move(doc.error()));
    return decode(*doc, doc->root(), target);
}

// ---------------------------------------------------------------- writing

// A compact JSON writer; commas are placed by the writer.
class Writer {
public:
    Writer& begin_object();
    Writer& end_object();
    Writer& begin_array();
    Writer& end_array();
    Writer& key(std::string_view name);
    Writer& null();
    Writer& boolean(bool value);
    Writer& string(std::string_view value);
    Writer& number(double value);
    Writer& number(std::uint64_t value);
    Writer& number(std::int64_t value);
    Writer& raw(std::string_view json_text);

    const std::string& text() const& { return out_; }
    std::string text() && { return std::move(out_); }

private:
    void separate();
    std::string out_;
    std::vector<bool> first_;  // per open container: no element written yet
    bool after_key_ = false;
};

// The string escapes of the catalogue format: \" \\ \b \t \n \f \r, other
// controls as \u00xx (lower-case hex), everything else unchanged.
void append_escaped(std::string& out, std::string_view text);

// Shortest round-trip form, a whole number keeping ".0"; non-finite as null.
std::string format_double(double value);

template <class T>
void write_value(Writer& w, const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        w.boolean(value);
    } else if constexpr (std::is_convertible_v<T, std::string_view>) {
        w.string(std::string_view(value));
    } else if constexpr (std::is_floating_point_v<T>) {
        w.number(static_cast<double>(value));
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
        w.number(static_cast<std::uint64_t>(value));
    } else if constexpr (std::is_integral_v<T>) {
        w.number(static_cast<std::int64_t>(value));
    } else if constexpr (std::is_same_v<T, RawValue>) {
        w.raw(value.text);
    } else if constexpr (detail::is_optional<T>::value) {
        if (value) write_value(w, *value);
        else w.null();
    } else if constexpr (detail::is_string_map<T>::value) {
        w.begin_object();
        for (const auto& [k, v] : value) {
            w.key(k);
            write_value(w, v);
        }
        w.end_object();
    } else if constexpr (detail::is_vector<T>::value) {
        w.begin_array();
        for (const auto& item : value) write_value(w, item);
        w.end_array();
    } else if constexpr (JsonRecord<T>) {
        w.begin_object();
        detail::for_each_field<T>([&](std::size_t, const auto& f) {
            w.key(f.name);
            write_value(w, value.*(f.member));
            return true;
        });
        w.end_object();
    } else {
        static_assert(sizeof(T) == 0, "type has no JSON writing");
    }
}

template <class T>
std::string write(const T& value) {
    Writer w;
    write_value(w, value);
    return std::move(w).text();
}

}  // namespace base::json
