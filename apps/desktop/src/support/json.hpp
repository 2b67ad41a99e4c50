#pragma once

// A small JSON layer for records whose wire form is exact:
//  - the document model keeps object members in document order, duplicates included, so that
//    readers can refuse a repeated key;
//  - numbers keep the kind they were written in: a non-negative integer (u64), a negative integer
//    (i64), or a number with a fraction or exponent (f64);
//  - every parsed value knows where it ended in the text, so readers can say where they stopped;
//  - nesting deeper than `max_depth` is refused before any value is built;
//  - the writer is compact, writes members in the order they were given, doubles in their
//    shortest round-trip form (1.0, 0.01, 1e-7; NaN and infinities as null) and escapes only what
//    JSON requires.

#include "support/result.hpp"

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace tessarine::support::json {

// Deep enough for every record of the system, shallow enough that no reader can exhaust the stack.
inline constexpr std::size_t max_depth = 128;

enum class Kind : std::uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };

class Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;

class Value {
public:
    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : m_data(b) {}
    Value(double d) : m_data(d) {}
    // Integers keep the written kind: negative ones are i64, all others u64.
    template<std::integral T>
        requires(!std::same_as<T, bool> && !std::same_as<T, char>)
    Value(T n)
    {
        if constexpr (std::is_signed_v<T>) {
            if (n < 0)
                m_data = static_cast<std::int64_t>(n);
            else
                m_data = static_cast<std::uint64_t>(n);
        } else {
            m_data = static_cast<std::uint64_t>(n);
        }
    }
    Value(std::string s) : m_data(std::move(s)) {}
    Value(std::string_view s) : m_data(std::string(s)) {}
    Value(const char* s) : m_data(std::string(s)) {}
    Value(Array a) : m_data(std::move(a)) {}
    Value(Object o) : m_data(std::move(o)) {}

    static Value array() { return Value(Array {}); }
    static Value object() { return Value(Object {}); }

    Kind kind() const { return static_cast<Kind>(m_data.index()); }
    bool is_null() const { return kind() == Kind::Null; }
    bool is_bool() const { return kind() == Kind::Bool; }
    bool is_integer() const { return kind() == Kind::U64 || kind() == Kind::I64; }
    bool is_number() const { return is_integer() || kind() == Kind::F64; }
    bool is_string() const { return kind() == Kind::String; }
    bool is_array() const { return kind() == Kind::Array; }
    bool is_object() const { return kind() == Kind::Object; }

    // Accessors; calling one for another kind is a programming error.
    bool as_bool() const { return std::get<bool>(m_data); }
    std::uint64_t as_u64() const { return std::get<std::uint64_t>(m_data); }
    std::int64_t as_i64() const { return std::get<std::int64_t>(m_data); }
    double as_f64() const { return std::get<double>(m_data); }
    // Any number as a double (integers converted).
    double to_double() const;
    const std::string& as_string() const { return std::get<std::string>(m_data); }
    const Array& as_array() const { return std::get<Array>(m_data); }
    Array& as_array() { return std::get<Array>(m_data); }
    const Object& as_object() const { return std::get<Object>(m_data); }
    Object& as_object() { return std::get<Object>(m_data); }

    // Object: the first member with exactly this key, or null.
    const Value* find(std::string_view key) const;
    // Object: appends a member (duplicates are kept). Returns *this for chaining.
    Value& add(std::string key, Value value);
    // Array: appends an element. Returns *this for chaining.
    Value& push(Value value);

    // Byte offset just past this value in the text it was parsed from (0 for built values).
    std::size_t end_offset() const { return m_end; }
    void set_end_offset(std::size_t offset) { m_end = offset; }

    // Same kinds and contents, members in the same order; positions are not compared.
    bool operator==(const Value&) const;

private:
    std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> m_data;
    std::size_t m_end = 0;
};

struct Member {
    std::string key;
    Value value;
    // Byte offset just past the key's closing quote in the parsed text (0 for built members).
    std::size_t key_end = 0;

    bool operator==(const Member& other) const { return key == other.key && value == other.value; }
};

// Line and column of a byte offset: lines from 1, the column being the number of bytes since the
// last line feed (so the first byte of a line is passed at column 1).
struct Position {
    std::size_t line = 1;
    std::size_t column = 0;
};
Position position_of(std::string_view text, std::size_t offset);
// " at line L column C"
std::string position_suffix(std::string_view text, std::size_t offset);

struct ParseError {
    std::string message; // the fault alone, e.g. "trailing characters"
    std::size_t offset = 0;
    Position position;

    // The fault with its position: "trailing characters at line 1 column 12".
    std::string text() const;
};

// Parses one JSON document; only white space (space, tab, line feed, carriage return) may stand
// around it.
[[nodiscard]] Result<Value, ParseError> parse(std::string_view text);

// Streaming compact writer. Commas and colons are placed automatically.
class Writer {
public:
    explicit Writer(std::string& out) : m_out(out) {}

    Writer& begin_object();
    Writer& end_object();
    Writer& begin_array();
    Writer& end_array();
    Writer& key(std::string_view);

    Writer& null();
    Writer& boolean(bool);
    Writer& u64(std::uint64_t);
    Writer& i64(std::int64_t);
    Writer& f64(double); // NaN and infinities are written as null
    Writer& string(std::string_view);
    Writer& value(const Value&);
    // A value already in JSON form, written as it stands.
    Writer& raw(std::string_view json_text);

    // key then value, for the common cases.
    Writer& member(std::string_view k, const Value& v) { return key(k).value(v); }
    Writer& member_string(std::string_view k, std::string_view v) { return key(k).string(v); }
    Writer& member_u64(std::string_view k, std::uint64_t v) { return key(k).u64(v); }
    Writer& member_i64(std::string_view k, std::int64_t v) { return key(k).i64(v); }
    Writer& member_f64(std::string_view k, double v) { return key(k).f64(v); }

    std::string& out() { return m_out; }

private:
    void separate();

    std::string& m_out;
    bool m_need_comma = false;
};

// Compact text of a value, members in their order.
void write(const Value&, std::string& out);
std::string to_string(const Value&);
// Compact text with the members of every object in ascending byte order of their keys (members
// with equal keys keep their order).
void write_sorted(const Value&, std::string& out);
std::string to_sorted_string(const Value&);
// The canonical text that signatures cover: compact, the members of every object in ascending
// byte order of their keys, and of equal keys only the last one.
void write_canonical(const Value&, std::string& out);
std::string to_canonical_string(const Value&);

// Building blocks of the writer, for code that writes records directly.
void append_string(std::string& out, std::string_view); // quoted and escaped
void append_double(std::string& out, double);           // shortest round-trip, null if not finite
void append_u64(std::string& out, std::uint64_t);
void append_i64(std::string& out, std::int64_t);

// Shortest round-trip digits of a finite double in plain decimal notation, never with an
// exponent, always with a decimal point: 5.0, 0.0000001, 1e21 as 1000000000000000000000.0.
std::string plain_decimal(double);

}
