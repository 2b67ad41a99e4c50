/*
 * Parses JSON text into a tree of Value and writes values back as text. parse first measures the
 * nesting with check_depth and then runs Parser, a recursive descent over one cursor, whose faults
 * carry a byte offset that becomes a line and column only on failure. Output goes two ways: Writer
 * appends pieces as its methods are called, with a single flag deciding on commas, while
 * write_value walks a finished tree. Both use the same number and string formatting, so a value
 * looks alike either way.
 */
#include "support/json.hpp"
#include "support/crypto.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>

namespace tessarine::support::json {

// Integers above 2^53 may be rounded, as a double has 53 bits of precision: 9007199254740993
// becomes 9007199254740992.
double Value::to_double() const
{
    switch (kind()) {
    case Kind::U64:
        return static_cast<double>(as_u64());
    case Kind::I64:
        return static_cast<double>(as_i64());
    default:
        return as_f64();
    }
}

// A linear search in which the first match wins when a key is repeated. The pointer leads into
// this object's own members and lives no longer than they do.
const Value* Value::find(std::string_view key) const
{
    for (const auto& member : as_object()) {
        if (member.key == key)
            return &member.value;
    }
    return nullptr;
}

// Appends without looking for an equal key, so adding a key twice keeps both members. Returning
// the object itself allows calls to be chained.
Value& Value::add(std::string key, Value value)
{
    as_object().push_back(Member {std::move(key), std::move(value)});
    return *this;
}

Value& Value::push(Value value)
{
    as_array().push_back(std::move(value));
    return *this;
}

bool Value::operator==(const Value& other) const
{
    return m_data == other.m_data;
}

// Counts bytes, not characters, so a two-byte UTF-8 letter moves the column by 2. The offset is
// the number of bytes already read: for an x that opens the second line it includes the x, which
// gives column 1. Offsets past the end are cut to the text's length.
Position position_of(std::string_view text, std::size_t offset)
{
    Position position;
    offset = std::min(offset, text.size());
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++position.line;
            position.column = 0;
        } else {
            ++position.column;
        }
    }
    return position;
}

std::string position_suffix(std::string_view text, std::size_t offset)
{
    auto position = position_of(text, offset);
    return " at line " + std::to_string(position.line) + " column " + std::to_string(position.column);
}

// Gives the same wording as position_suffix, but from the stored position, so the parsed text need
// not exist any more.
std::string ParseError::text() const
{
    return message + " at line " + std::to_string(position.line) + " column " + std::to_string(position.column);
}

namespace {

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// What went wrong and how many bytes had been read by then. The messages are string literals, so
// the bare pointer stays valid; parse turns a Fault into a ParseError.
struct Fault {
    const char* message;
    std::size_t offset;
};

// Walks the text once, only counting brackets outside strings, so that a document nested too
// deeply is refused before anything is allocated for it. Syntax is left to the parser.
std::optional<Fault> check_depth(std::string_view text)
{
    std::size_t depth = 0;
    const char* data = text.data();
    std::size_t size = text.size();
    for (std::size_t i = 0; i < size; ++i) {
        char c = data[i];
        if (c == '"') {
            // Brackets inside a string do not nest. A backslash skips the byte after it, so an
            // escaped quote does not end the string early; an unclosed string simply runs to the
            // end of the text.
            for (++i; i < size; ++i) {
                if (data[i] == '\\')
                    ++i;
                else if (data[i] == '"')
                    break;
            }
        } else if (c == '[' || c == '{') {
            // Exactly max_depth open brackets are allowed; the next one is the fault. Closed
            // siblings do not add up: "[[],[]]" reaches a depth of 2.
            if (++depth > max_depth)
                return Fault {"recursion limit exceeded", i + 1};
        } else if (c == ']' || c == '}') {
            if (depth == 0)
                return std::nullopt; // unbalanced: the parser reports it where it belongs
            --depth;
        }
    }
    return std::nullopt;
}

// Each parse method starts with the cursor on the first byte of its construct and, on success,
// leaves it just past the last one. A returned fault ends the whole parse, as every caller passes
// it straight up.
class Parser {
public:
    explicit Parser(std::string_view text) : m_text(text) {}

    Result<Value, Fault> document()
    {
        skip_blanks();
        Value value;
        if (auto fault = parse_value(value, 0))
            return fail(*fault);
        skip_blanks();
        // A document is one value with blanks around it, so "1 2" is refused at the 2.
        if (m_pos != m_text.size())
            return fail(Fault {"trailing characters", m_pos + 1});
        return value;
    }

private:
    void skip_blanks()
    {
        while (m_pos < m_text.size() && is_blank(m_text[m_pos]))
            ++m_pos;
    }

    // peek does not check bounds, so each use must come after an at_end test or another proof that
    // a byte is left.
    bool at_end() const { return m_pos >= m_text.size(); }
    char peek() const { return m_text[m_pos]; }
    // A fault at the byte under the cursor: the position counts that byte as read.
    Fault here(const char* message) const { return Fault {message, std::min(m_pos + 1, m_text.size())}; }
    // For text that stops too early: the offset is the whole length, since every byte has been
    // read.
    Fault eof(const char* message) const { return Fault {message, m_text.size()}; }

    // The first byte alone decides the kind of value. depth is the number of containers already
    // open around it, so arrays and objects are entered with one more. The caller skips blanks
    // beforehand, because a blank here is a fault.
    std::optional<Fault> parse_value(Value& out, std::size_t depth)
    {
        if (at_end())
            return eof("EOF while parsing a value");
        switch (peek()) {
        case 'n':
            // The literals return at once because literal records the end offset itself; the other
            // cases break to the shared line below.
            return literal("null", out, Value());
        case 't':
            return literal("true", out, Value(true));
        case 'f':
            return literal("false", out, Value(false));
        case '"': {
            std::string s;
            if (auto fault = parse_string(s))
                return fault;
            out = Value(std::move(s));
            break;
        }
        case '[':
            if (auto fault = parse_array(out, depth + 1))
                return fault;
            break;
        case '{':
            if (auto fault = parse_object(out, depth + 1))
                return fault;
            break;
        default:
            if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
                if (auto fault = parse_number(out))
                    return fault;
                break;
            }
            return here("expected value");
        }
        // Just past the value's last byte, before any blanks that follow. In "[12 ]" the element
        // 12 ends at offset 3.
        out.set_end_offset(m_pos);
        return std::nullopt;
    }

    // Compares byte by byte so that a fault lands on the exact spot: "nul" ends too early, while
    // "nulx" faults at the x. What follows the word is left to the caller, so "nullx" fails there.
    std::optional<Fault> literal(std::string_view word, Value& out, Value value)
    {
        for (char expected : word) {
            if (at_end())
                return eof("EOF while parsing a value");
            if (peek() != expected)
                return here("expected ident");
            ++m_pos;
        }
        out = std::move(value);
        out.set_end_offset(m_pos);
        return std::nullopt;
    }

    std::optional<Fault> parse_array(Value& out, std::size_t depth)
    {
        // Bounds the recursion within the parser itself, whatever was counted beforehand.
        if (depth > max_depth)
            return here("recursion limit exceeded");
        ++m_pos; // '['
        Array elements;
        skip_blanks();
        // The empty array is settled here, because the loop below requires a value before each
        // comma or closing bracket.
        if (!at_end() && peek() == ']') {
            ++m_pos;
            out = Value(std::move(elements));
            return std::nullopt;
        }
        while (true) {
            skip_blanks();
            if (at_end())
                return eof("EOF while parsing a list");
            Value element;
            if (auto fault = parse_value(element, depth))
                return fault;
            elements.push_back(std::move(element));
            skip_blanks();
            if (at_end())
                return eof("EOF while parsing a list");
            if (peek() == ',') {
                ++m_pos;
                // Looks past the comma so that "[1,]" is reported as a trailing comma at the
                // bracket; without this, parse_value would only say that it expected a value.
                skip_blanks();
                if (!at_end() && peek() == ']')
                    return here("trailing comma");
                continue;
            }
            if (peek() == ']') {
                ++m_pos;
                out = Value(std::move(elements));
                return std::nullopt;
            }
            return here("expected `,` or `]`");
        }
    }

    std::optional<Fault> parse_object(Value& out, std::size_t depth)
    {
        if (depth > max_depth)
            return here("recursion limit exceeded");
        ++m_pos; // '{'
        Object members;
        skip_blanks();
        if (!at_end() && peek() == '}') {
            ++m_pos;
            out = Value(std::move(members));
            return std::nullopt;
        }
        while (true) {
            skip_blanks();
            if (at_end())
                return eof("EOF while parsing an object");
            // The empty object was handled above, so a closing brace at this point can only follow
            // a comma.
            if (peek() != '"')
                return here(peek() == '}' ? "trailing comma" : "key must be a string");
            Member member;
            if (auto fault = parse_string(member.key))
                return fault;
            // Just past the key's closing quote: 5 for the key in {"ab":1}, where the value 1 then
            // ends at 7.
            member.key_end = m_pos;
            skip_blanks();
            if (at_end())
                return eof("EOF while parsing an object");
            if (peek() != ':')
                return here("expected `:`");
            ++m_pos;
            skip_blanks();
            if (auto fault = parse_value(member.value, depth))
                return fault;
            // Members stay in document order and repeated keys are all kept; lookup and the
            // writers decide what a repeat means.
            members.push_back(std::move(member));
            skip_blanks();
            if (at_end())
                return eof("EOF while parsing an object");
            if (peek() == ',') {
                ++m_pos;
                continue;
            }
            if (peek() == '}') {
                ++m_pos;
                out = Value(std::move(members));
                return std::nullopt;
            }
            return here("expected `,` or `}`");
        }
    }

    // Reads exactly four hex digits after the "u", in either case, and leaves the cursor behind
    // them. Any other byte is reported at its own position.
    std::optional<Fault> hex4(std::uint32_t& unit)
    {
        unit = 0;
        for (int i = 0; i < 4; ++i) {
            if (at_end())
                return eof("EOF while parsing a string");
            int digit = hex_digit_value(peek());
            if (digit < 0)
                return here("invalid escape");
            unit = unit * 16 + static_cast<std::uint32_t>(digit);
            ++m_pos;
        }
        return std::nullopt;
    }

    // Splits a code point into a lead byte and 6-bit continuation bytes. 0xE9 gives C3 A9 and
    // 0x20AC gives E2 82 AC. Surrogates must be ruled out or joined beforehand, as no check is
    // made here.
    static void append_utf8(std::string& out, std::uint32_t cp)
    {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // Length of a well-formed UTF-8 sequence starting at m_pos, or 0.
    std::size_t utf8_length() const
    {
        auto byte = [&](std::size_t i) { return static_cast<unsigned char>(m_text[m_pos + i]); };
        std::size_t left = m_text.size() - m_pos;
        unsigned char b0 = byte(0);
        // Tests the remaining length before it reads the byte, so a sequence cut off by the end of
        // the text counts as malformed.
        auto cont = [&](std::size_t i) { return i < left && (byte(i) & 0xC0) == 0x80; };
        // Lead bytes C0 and C1 could only start overlong forms of ASCII, so the range begins at
        // C2.
        if (b0 >= 0xC2 && b0 <= 0xDF)
            return cont(1) ? 2 : 0;
        if (b0 >= 0xE0 && b0 <= 0xEF) {
            if (!cont(1) || !cont(2))
                return 0;
            if (b0 == 0xE0 && byte(1) < 0xA0)
                return 0; // overlong
            if (b0 == 0xED && byte(1) >= 0xA0)
                return 0; // surrogate
            return 3;
        }
        // F4 is the last lead byte in use. With F0 a second byte under 90 would be overlong, and
        // with F4 one from 90 up would pass U+10FFFF.
        if (b0 >= 0xF0 && b0 <= 0xF4) {
            if (!cont(1) || !cont(2) || !cont(3))
                return 0;
            if (b0 == 0xF0 && byte(1) < 0x90)
                return 0;
            if (b0 == 0xF4 && byte(1) >= 0x90)
                return 0;
            return 4;
        }
        return 0;
    }

    // Decodes a string and appends it to out, from the opening quote to just past the closing one.
    // Plain ASCII is copied in whole runs; a quote, a backslash, a control byte or a non-ASCII
    // byte ends the run and is handled on its own. What was appended before a fault stays in out,
    // but callers then drop it.
    std::optional<Fault> parse_string(std::string& out)
    {
        ++m_pos; // opening quote
        while (true) {
            std::size_t start = m_pos;
            while (m_pos < m_text.size()) {
                unsigned char c = static_cast<unsigned char>(m_text[m_pos]);
                if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80)
                    break;
                ++m_pos;
            }
            out.append(m_text.substr(start, m_pos - start));
            if (at_end())
                return eof("EOF while parsing a string");
            unsigned char c = static_cast<unsigned char>(peek());
            if (c == '"') {
                ++m_pos;
                return std::nullopt;
            }
            if (c < 0x20)
                return here("control character (\\u0000-\\u001F) found while parsing a string");
            if (c >= 0x80) {
                std::size_t length = utf8_length();
                if (length == 0)
                    return here("invalid unicode code point");
                out.append(m_text.substr(m_pos, length));
                m_pos += length;
                continue;
            }
            // Escape.
            ++m_pos;
            if (at_end())
                return eof("EOF while parsing a string");
            char e = peek();
            ++m_pos;
            switch (e) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case '/':
                out += '/';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                std::uint32_t unit = 0;
                if (auto fault = hex4(unit))
                    return fault;
                // A low surrogate has to be used up together with the high one before it, so one
                // met here stands alone.
                if (unit >= 0xDC00 && unit <= 0xDFFF)
                    return Fault {"lone leading surrogate in hex escape", m_pos};
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    if (m_pos + 1 >= m_text.size() || m_text[m_pos] != '\\' || m_text[m_pos + 1] != 'u') {
                        // Tells a text that ends where the second escape should be from one that
                        // goes on with something else, so that the first is reported as an early
                        // end.
                        if (m_pos >= m_text.size() || (m_text[m_pos] == '\\' && m_pos + 1 >= m_text.size()))
                            return eof("EOF while parsing a string");
                        return Fault {"unexpected end of hex escape", m_pos};
                    }
                    m_pos += 2;
                    std::uint32_t low = 0;
                    if (auto fault = hex4(low))
                        return fault;
                    if (low < 0xDC00 || low > 0xDFFF)
                        return Fault {"lone leading surrogate in hex escape", m_pos};
                    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                }
                append_utf8(out, unit);
                break;
            }
            default:
                // The cursor has already passed the letter, so m_pos names the same byte that here
                // would have named before the step.
                return Fault {"invalid escape", m_pos};
            }
        }
    }

    // Walks the grammar first and converts afterwards, because from_chars would accept forms that
    // JSON refuses. A non-negative integer becomes U64, a negative one I64, and anything with a
    // point or an exponent, or beyond 64 bits, a double.
    std::optional<Fault> parse_number(Value& out)
    {
        std::size_t start = m_pos;
        bool negative = false;
        if (peek() == '-') {
            negative = true;
            ++m_pos;
        }
        if (at_end())
            return eof("EOF while parsing a value");
        if (!(peek() >= '0' && peek() <= '9'))
            return here("invalid number");
        std::size_t digits_start = m_pos;
        if (peek() == '0') {
            ++m_pos;
            // A leading zero must stand alone: "0" and "0.5" pass, while "01" is refused at the 1.
            if (!at_end() && peek() >= '0' && peek() <= '9')
                return here("invalid number");
        } else {
            while (!at_end() && peek() >= '0' && peek() <= '9')
                ++m_pos;
        }
        std::size_t digits_end = m_pos;
        bool fractional = false;
        if (!at_end() && peek() == '.') {
            fractional = true;
            ++m_pos;
            if (at_end())
                return eof("EOF while parsing a value");
            if (!(peek() >= '0' && peek() <= '9'))
                return here("invalid number");
            while (!at_end() && peek() >= '0' && peek() <= '9')
                ++m_pos;
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            // An exponent alone makes the number a float, so "1e2" is read as the double 100 and
            // not as an integer.
            fractional = true;
            ++m_pos;
            if (!at_end() && (peek() == '+' || peek() == '-'))
                ++m_pos;
            if (at_end())
                return eof("EOF while parsing a value");
            if (!(peek() >= '0' && peek() <= '9'))
                return here("invalid number");
            while (!at_end() && peek() >= '0' && peek() <= '9')
                ++m_pos;
        }
        std::string_view text = m_text.substr(start, m_pos - start);
        if (!fractional) {
            std::uint64_t magnitude = 0;
            // Only the digits are converted, without the sign, so that one unsigned read serves
            // both signs. A magnitude past 64 bits sets ec and falls through to the double.
            auto [end, ec] = std::from_chars(m_text.data() + digits_start, m_text.data() + digits_end, magnitude);
            if (ec == std::errc()) {
                if (!negative) {
                    out = Value(magnitude);
                    return std::nullopt;
                }
                // A negative zero has no integer form; it stays a float, sign and all.
                if (magnitude != 0 && magnitude <= std::uint64_t(1) << 63) {
                    // Negates in unsigned arithmetic, which wraps instead of overflowing. Even the
                    // magnitude 2^63, which has no positive int64 form, comes out as the smallest
                    // int64.
                    out = Value(static_cast<std::int64_t>(0 - magnitude));
                    return std::nullopt;
                }
            }
            // Integers beyond the 64-bit range are read as floating point.
        }
        double value = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        // from_chars gives the same code for too large and too small and leaves value alone, so
        // the text itself has to tell: "1e400" is a fault, while "1e-400" becomes 0.0, or -0.0
        // with a minus.
        if (ec == std::errc::result_out_of_range) {
            if (overflows(text))
                return Fault {"number out of range", m_pos};
            value = negative ? -0.0 : 0.0;
        } else if (ec != std::errc() || end != text.data() + text.size()) {
            return Fault {"invalid number", m_pos};
        }
        out = Value(value);
        return std::nullopt;
    }

    // Whether an out-of-range decimal text is too large (rather than too small) for a double.
    static bool overflows(std::string_view text)
    {
        long long exponent = 0;
        auto e = text.find_first_of("eE");
        std::string_view mantissa = text.substr(0, e);
        if (e != std::string_view::npos) {
            std::string_view digits = text.substr(e + 1);
            bool minus = !digits.empty() && digits[0] == '-';
            if (!digits.empty() && (digits[0] == '+' || digits[0] == '-'))
                digits.remove_prefix(1);
            long long magnitude = 0;
            for (char c : digits) {
                // Capped so that an exponent with very many digits cannot overflow the type; the
                // sign of the final sum is what counts.
                magnitude = std::min<long long>(magnitude * 10 + (c - '0'), 1'000'000'000LL);
            }
            exponent = minus ? -magnitude : magnitude;
        }
        // Decimal exponent of the first significant digit.
        auto point = mantissa.find('.');
        std::string_view integer = mantissa.substr(0, point);
        if (!integer.empty() && integer[0] == '-')
            integer.remove_prefix(1);
        long long magnitude;
        auto first = integer.find_first_not_of('0');
        if (first != std::string_view::npos) {
            // Counts the integer digits from the first non-zero one: "1e400" gives 1 + 400 = 401,
            // which is above 0 and so too large.
            magnitude = static_cast<long long>(integer.size() - first);
        } else {
            std::string_view fraction = point == std::string_view::npos ? std::string_view() : mantissa.substr(point + 1);
            auto nonzero = fraction.find_first_not_of('0');
            if (nonzero == std::string_view::npos)
                return false;
            // Zeros after the point count downwards: "0.001e-400" has two before the 1, so the sum
            // is -2 - 400 = -402, too small.
            magnitude = -static_cast<long long>(nonzero);
        }
        return magnitude + exponent > 0;
    }

    std::string_view m_text;
    std::size_t m_pos = 0;
};

}

Result<Value, ParseError> parse(std::string_view text)
{
    auto to_error = [&](const Fault& fault) {
        return ParseError {fault.message, fault.offset, position_of(text, fault.offset)};
    };
    // Runs before any Value is built. It finds only excess depth, so a text that passes may still
    // be faulty JSON.
    if (auto fault = check_depth(text))
        return fail(to_error(*fault));
    Parser parser(text);
    auto result = parser.document();
    if (!result)
        return fail(to_error(result.error()));
    return std::move(*result);
}

// Writing.

void append_u64(std::string& out, std::uint64_t n)
{
    // Holds any 64-bit number: the longest unsigned one has 20 digits, and the smallest signed one
    // takes 20 characters with its minus. to_chars therefore cannot run out of room, and ec needs
    // no test.
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, n);
    out.append(buffer, end);
}

void append_i64(std::string& out, std::int64_t n)
{
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, n);
    out.append(buffer, end);
}

namespace {

// The shortest digits of a finite, non-zero |value| and the decimal exponent k such that
// value = digits * 10^k.
struct Decimal {
    std::string digits;
    int exponent = 0;
};

Decimal shortest_decimal(double magnitude)
{
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific);
    std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    auto e = text.find('e');
    Decimal decimal;
    for (char c : text.substr(0, e)) {
        if (c != '.')
            decimal.digits += c;
    }
    int exponent = 0;
    // from_chars takes a minus but not a plus, so a plus is stepped over.
    std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);
    decimal.exponent = exponent - static_cast<int>(decimal.digits.size()) + 1;
    return decimal;
}

}

// Every finite result holds a point or an exponent, so the parser reads it back as a double and
// never as an integer. The shape depends on kk, the place of the decimal point counted from the
// first digit.
void append_double(std::string& out, double value)
{
    // JSON has no way to write NaN or an infinity, so both become null and do not come back as
    // numbers.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // signbit also sees the sign of a negative zero, which a comparison with 0 would miss; it is
    // written as -0.0.
    if (std::signbit(value))
        out += '-';
    double magnitude = std::fabs(value);
    if (magnitude == 0) {
        out += "0.0";
        return;
    }
    auto [digits, k] = shortest_decimal(magnitude);
    int length = static_cast<int>(digits.size());
    int kk = length + k; // 10^(kk-1) <= magnitude < 10^kk
    if (k >= 0 && kk <= 16) {
        // A whole number: 1e15 has the digit 1 and k = 15, so 15 zeros and ".0" follow. At 1e16 kk
        // is 17, and the exponent form is used instead.
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        // The point falls inside the digits: 12345 with k = -1 has kk = 4 and becomes 1234.5.
        out.append(digits, 0, static_cast<std::size_t>(kk));
        out += '.';
        out.append(digits, static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        // Small fractions down to kk = -4: 0.00001 has the digit 1 and k = -5, so four zeros come
        // between the point and the 1. One place smaller is written as 1e-6.
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        out += digits[0];
        // A single digit takes no point. 1.5e20 has the digits 15 and kk = 21, hence the exponent
        // 20, while 1e16 is written without a fraction.
        if (length > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'e';
        append_i64(out, kk - 1);
    }
}

// Same digits as append_double but never an exponent, however long the text gets: 1e20 is written
// with twenty zeros and ".0", and 1e-7 as 0.0000001. NaN and the infinities come out as words, so
// the result is not always valid JSON.
std::string plain_decimal(double value)
{
    std::string out;
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value < 0 ? "-inf" : "inf";
    if (std::signbit(value))
        out += '-';
    double magnitude = std::fabs(value);
    if (magnitude == 0)
        return out + "0.0";
    auto [digits, k] = shortest_decimal(magnitude);
    int kk = static_cast<int>(digits.size()) + k;
    if (k >= 0) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0) {
        out.append(digits, 0, static_cast<std::size_t>(kk));
        out += '.';
        out.append(digits, static_cast<std::size_t>(kk));
    } else {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    }
    return out;
}

// Bytes that need no escape are gathered into runs and copied at once; run marks where the
// uncopied part starts. Bytes from 0x80 up pass through as they are, so the output is valid UTF-8
// only if the input is.
void append_string(std::string& out, std::string_view text)
{
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        out.append(text.substr(run, i - run));
        run = i + 1;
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
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    // Copies what follows the last escape, or the whole text when there was none.
    out.append(text.substr(run));
    out += '"';
}

// One flag is enough for any depth. Opening a container or writing a key clears it, and finishing
// a value sets it; a closed container is itself a finished value, so the level outside needs
// nothing remembered. Calls are not checked, so keeping brackets paired and keys in front of
// values is up to the caller.
void Writer::separate()
{
    if (m_need_comma)
        m_out += ',';
}

Writer& Writer::begin_object()
{
    separate();
    m_out += '{';
    m_need_comma = false;
    return *this;
}

Writer& Writer::end_object()
{
    m_out += '}';
    m_need_comma = true;
    return *this;
}

Writer& Writer::begin_array()
{
    separate();
    m_out += '[';
    m_need_comma = false;
    return *this;
}

Writer& Writer::end_array()
{
    m_out += ']';
    m_need_comma = true;
    return *this;
}

// The flag is cleared again after the colon, so the value that follows gets no comma before it.
Writer& Writer::key(std::string_view k)
{
    separate();
    append_string(m_out, k);
    m_out += ':';
    m_need_comma = false;
    return *this;
}

Writer& Writer::null()
{
    return raw("null");
}

Writer& Writer::boolean(bool b)
{
    return raw(b ? "true" : "false");
}

Writer& Writer::u64(std::uint64_t n)
{
    separate();
    append_u64(m_out, n);
    m_need_comma = true;
    return *this;
}

Writer& Writer::i64(std::int64_t n)
{
    separate();
    append_i64(m_out, n);
    m_need_comma = true;
    return *this;
}

Writer& Writer::f64(double d)
{
    separate();
    append_double(m_out, d);
    m_need_comma = true;
    return *this;
}

Writer& Writer::string(std::string_view s)
{
    separate();
    append_string(m_out, s);
    m_need_comma = true;
    return *this;
}

// Puts the text in unchanged and counts it as one value, so it must be exactly one complete JSON
// value. null and boolean go through here too.
Writer& Writer::raw(std::string_view json_text)
{
    separate();
    m_out += json_text;
    m_need_comma = true;
    return *this;
}

namespace {

// Walks the tree recursively and passes sorted on, so the order holds at every level. No comma is
// written before the value itself; separators belong to the enclosing loop.
void write_value(const Value& value, std::string& out, bool sorted)
{
    switch (value.kind()) {
    case Kind::Null:
        out += "null";
        return;
    case Kind::Bool:
        out += value.as_bool() ? "true" : "false";
        return;
    case Kind::U64:
        append_u64(out, value.as_u64());
        return;
    case Kind::I64:
        append_i64(out, value.as_i64());
        return;
    case Kind::F64:
        append_double(out, value.as_f64());
        return;
    case Kind::String:
        append_string(out, value.as_string());
        return;
    case Kind::Array: {
        out += '[';
        bool first = true;
        for (const auto& element : value.as_array()) {
            if (!first)
                out += ',';
            first = false;
            write_value(element, out, sorted);
        }
        out += ']';
        return;
    }
    case Kind::Object: {
        const auto& members = value.as_object();
        auto write_member = [&](const Member& member, bool first) {
            if (!first)
                out += ',';
            append_string(out, member.key);
            out += ':';
            write_value(member.value, out, sorted);
        };
        out += '{';
        // Members that are already in order are written directly, which saves the list of
        // pointers. Equal neighbours count as ordered, and the stable sort below also keeps them
        // in document order, so repeated keys are all written the same way on either path.
        if (sorted && !std::is_sorted(members.begin(), members.end(),
                          [](const Member& a, const Member& b) { return a.key < b.key; })) {
            std::vector<const Member*> order;
            order.reserve(members.size());
            for (const auto& member : members)
                order.push_back(&member);
            // std::string compares by char_traits<char>, which orders bytes as unsigned.
            std::stable_sort(order.begin(), order.end(), [](const Member* a, const Member* b) { return a->key < b->key; });
            for (std::size_t i = 0; i < order.size(); ++i)
                write_member(*order[i], i == 0);
        } else {
            for (std::size_t i = 0; i < members.size(); ++i)
                write_member(members[i], i == 0);
        }
        out += '}';
        return;
    }
    }
}

}

Writer& Writer::value(const Value& v)
{
    separate();
    // The tree is written in one go, so the comma flag is used only once before and once after it.
    write_value(v, m_out, false);
    m_need_comma = true;
    return *this;
}

void write(const Value& value, std::string& out)
{
    write_value(value, out, false);
}

std::string to_string(const Value& value)
{
    std::string out;
    write(value, out);
    return out;
}

void write_sorted(const Value& value, std::string& out)
{
    write_value(value, out, true);
}

std::string to_sorted_string(const Value& value)
{
    std::string out;
    write_sorted(value, out);
    return out;
}

// Sorts keys as write_sorted does, but also writes each key only once per object:
// {"b":1,"a":2,"b":3} becomes {"a":2,"b":3}. Arrays keep their order, and their elements are
// brought into the same form.
void write_canonical(const Value& value, std::string& out)
{
    if (value.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& element : value.as_array()) {
            if (!first)
                out += ',';
            first = false;
            write_canonical(element, out);
        }
        out += ']';
        return;
    }
    if (!value.is_object()) {
        write_value(value, out, false);
        return;
    }
    const auto& members = value.as_object();
    std::vector<const Member*> order;
    order.reserve(members.size());
    for (const auto& member : members)
        order.push_back(&member);
    // Has to be stable: equal keys must stay in document order for the loop below to find the last
    // one. Pointers are sorted, so no member is copied or moved.
    std::stable_sort(order.begin(), order.end(), [](const Member* a, const Member* b) { return a->key < b->key; });
    out += '{';
    bool first = true;
    for (std::size_t i = 0; i < order.size(); ++i) {
        // Of a run of equal keys the last one (in document order) stands.
        if (i + 1 < order.size() && order[i + 1]->key == order[i]->key)
            continue;
        // The index cannot stand in for this flag. In {"a":1,"a":2} the entry at 0 is skipped, and
        // the one at 1 is the first to be written and needs no comma.
        if (!first)
            out += ',';
        first = false;
        append_string(out, order[i]->key);
        out += ':';
        write_canonical(order[i]->value, out);
    }
    out += '}';
}

std::string to_canonical_string(const Value& value)
{
    std::string out;
    write_canonical(value, out);
    return out;
}

}
