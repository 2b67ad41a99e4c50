/*
 * Turns a JSON text into a tree of Value objects by recursive descent. parse() builds a Reader
 * over the text, document() asks for one value and demands that nothing follows it, and the parse
 * functions call each other for nested values while sharing one position. Unsuitable input mostly
 * surfaces as an empty optional, which each level passes up without a partial result. The tree
 * holds its own copies of strings and numbers, so it does not depend on the text afterwards.
 */
#pragma once

// A strict little JSON reader for checking log lines: objects keep their key order.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tessarine::testing::json {

// Declared ahead because Value holds vectors of itself; the shared pointers below give it a fixed
// size.
struct Value;
using Object = std::vector<std::pair<std::string, Value>>;
using Array = std::vector<Value>;

struct Value {
    // The is_ checks and getters use positions in this list, so a change of order must be made in
    // them as well. Copies of a Value share the same array or object.
    std::variant<std::nullptr_t, bool, double, std::string, std::shared_ptr<Array>, std::shared_ptr<Object>> data;
    bool is_string() const { return data.index() == 3; }
    bool is_number() const { return data.index() == 2; }
    bool is_object() const { return data.index() == 5; }
    bool is_array() const { return data.index() == 4; }
    // Like the other getters, throws std::bad_variant_access when the value is of another kind.
    const std::string& string() const { return std::get<3>(data); }
    double number() const { return std::get<2>(data); }
    const Object& object() const { return *std::get<5>(data); }
    const Array& array() const { return *std::get<4>(data); }
    std::vector<std::string> keys() const
    {
        std::vector<std::string> out;
        for (auto& [k, v] : object())
            out.push_back(k);
        return out;
    }
    // The first of several equal keys wins, although keys() lists them all. A missing key gives
    // null, but a lookup on something that is no object throws, so with "a" absent, v["a"]["b"]
    // throws at the second step.
    const Value& operator[](std::string_view key) const
    {
        for (auto& [k, v] : object())
            if (k == key)
                return v;
        // Static, since the caller gets a reference that must outlive this call.
        static const Value null_value {};
        return null_value;
    }
};

class Reader {
public:
    explicit Reader(std::string_view text) : m_text(text) {}

    std::optional<Value> document()
    {
        auto value = parse_value();
        skip_space();
        // Refuses leftovers: "{} x" parses an object and then stops short of the end.
        if (!value || m_pos != m_text.size())
            return std::nullopt;
        return value;
    }

private:
    void skip_space()
    {
        while (m_pos < m_text.size() && (m_text[m_pos] == ' ' || m_text[m_pos] == '\t' || m_text[m_pos] == '\n' || m_text[m_pos] == '\r'))
            ++m_pos;
    }
    // Skips white space first, and that stays skipped even when the character does not match.
    // Callers can therefore try one character after another.
    bool take(char c)
    {
        skip_space();
        if (m_pos < m_text.size() && m_text[m_pos] == c) {
            ++m_pos;
            return true;
        }
        return false;
    }
    // Does not look at what follows the word. In "truex" it takes "true", and the "x" then fails
    // in the caller, which expects a comma, a closing bracket or the end.
    bool take_word(std::string_view word)
    {
        if (m_text.substr(m_pos).starts_with(word)) {
            m_pos += word.size();
            return true;
        }
        return false;
    }

    std::optional<Value> parse_value()
    {
        skip_space();
        if (m_pos >= m_text.size())
            return std::nullopt;
        char c = m_text[m_pos];
        if (c == '{')
            return parse_object();
        if (c == '[')
            return parse_array();
        if (c == '"') {
            auto s = parse_string();
            if (!s)
                return std::nullopt;
            return Value { *s };
        }
        if (take_word("true"))
            return Value { true };
        if (take_word("false"))
            return Value { false };
        if (take_word("null"))
            return Value { nullptr };
        // Anything else is tried as a number; a character that cannot belong to one leaves nothing
        // collected and is refused there.
        return parse_number();
    }

    std::optional<Value> parse_number()
    {
        std::size_t start = m_pos;
        if (m_pos < m_text.size() && m_text[m_pos] == '-')
            ++m_pos;
        while (m_pos < m_text.size() && std::string_view("0123456789.eE+-").find(m_text[m_pos]) != std::string_view::npos)
            ++m_pos;
        if (start == m_pos)
            return std::nullopt;
        // strtod needs a terminated string, which a view into the text does not offer.
        std::string digits(m_text.substr(start, m_pos - start));
        char* end = nullptr;
        double d = std::strtod(digits.c_str(), &end);
        // The loop above collects characters without regard to order, so strtod must use them all:
        // "1.5e3" gives 1500, while "1-2" stops after the 1 and is refused.
        if (end != digits.c_str() + digits.size())
            return std::nullopt;
        return Value { d };
    }

    std::optional<std::string> parse_string()
    {
        if (!take('"'))
            return std::nullopt;
        std::string out;
        while (m_pos < m_text.size()) {
            // Unsigned, so that UTF-8 bytes from 0x80 up are not negative and mistaken for control
            // characters below.
            unsigned char c = static_cast<unsigned char>(m_text[m_pos++]);
            if (c == '"')
                return out;
            if (c < 0x20)
                return std::nullopt;
            if (c != '\\') {
                out.push_back(char(c));
                continue;
            }
            if (m_pos >= m_text.size())
                return std::nullopt;
            char e = m_text[m_pos++];
            switch (e) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '/': out.push_back('/'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'u': {
                if (m_pos + 4 > m_text.size())
                    return std::nullopt;
                unsigned code = std::stoul(std::string(m_text.substr(m_pos, 4)), nullptr, 16);
                m_pos += 4;
                if (code >= 0x80)
                    return std::nullopt; // the logger escapes only control characters
                out.push_back(char(code));
                break;
            }
            default: return std::nullopt;
            }
        }
        return std::nullopt;
    }

    std::optional<Value> parse_object()
    {
        // Always succeeds, as parse_value() has already seen the brace; it only moves past it.
        take('{');
        auto object = std::make_shared<Object>();
        // The empty object is handled apart because the loop demands a member on each round. For
        // the same reason a comma before the closing brace is refused.
        if (take('}'))
            return Value { object };
        do {
            skip_space();
            auto key = parse_string();
            if (!key || !take(':'))
                return std::nullopt;
            auto value = parse_value();
            if (!value)
                return std::nullopt;
            object->emplace_back(std::move(*key), std::move(*value));
        } while (take(','));
        if (!take('}'))
            return std::nullopt;
        return Value { object };
    }

    std::optional<Value> parse_array()
    {
        take('[');
        auto array = std::make_shared<Array>();
        if (take(']'))
            return Value { array };
        do {
            // After a comma a value must follow: in "[1,]" this meets the bracket, finds no number
            // and refuses the array.
            auto value = parse_value();
            if (!value)
                return std::nullopt;
            array->push_back(std::move(*value));
        } while (take(','));
        if (!take(']'))
            return std::nullopt;
        return Value { array };
    }

    std::string_view m_text;
    std::size_t m_pos { 0 };
};

inline std::optional<Value> parse(std::string_view text) { return Reader(text).document(); }

}
