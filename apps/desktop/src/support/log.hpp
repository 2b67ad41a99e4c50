#pragma once

// Structured logging: one JSON object per line on standard output, with the keys "timestamp",
// "level", "fields" (the message first), "target" (the module path of the event) and, inside
// spans, "span" and "spans". Lines are handed to a writer thread through a bounded queue, so a
// slow or blocked standard output costs dropped lines (counted and reported), never a stalled
// caller.

#include "support/result.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tessarine::log {

enum class Level { Trace, Debug, Info, Warn, Error };
std::string_view to_text(Level); // "TRACE", "DEBUG", "INFO", "WARN", "ERROR"

using FieldValue = std::variant<std::string, std::int64_t, double, bool>;

struct Field {
    std::string key;
    FieldValue value;

    Field(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
    Field(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
    Field(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
    Field(std::string k, std::int64_t v) : key(std::move(k)), value(v) {}
    Field(std::string k, int v) : key(std::move(k)), value(std::int64_t(v)) {}
    Field(std::string k, unsigned v) : key(std::move(k)), value(std::int64_t(v)) {}
    Field(std::string k, long long v) : key(std::move(k)), value(std::int64_t(v)) {}
    Field(std::string k, unsigned long long v) : key(std::move(k)), value(std::int64_t(v)) {}
    Field(std::string k, std::uint64_t v) : key(std::move(k)), value(std::int64_t(v)) {}
    Field(std::string k, double v) : key(std::move(k)), value(v) {}
    Field(std::string k, bool v) : key(std::move(k)), value(v) {}
};

// Which events pass: directives separated by commas, each a level name (trace, debug, info, warn,
// error, off) for every target, or a target (a module path prefix) with "=" and a level name.
// The most specific target that matches an event decides; without a bare level, events of other
// targets pass from ERROR up.
class Filter {
public:
    // Nothing when the expression does not parse (or holds no directive).
    static std::optional<Filter> parse(std::string_view expression);
    // The expression, or "info" when it does not parse.
    static Filter parse_or_info(std::string_view expression);

    bool enabled(Level, std::string_view target) const;

private:
    // The lowest level let through, as its value; one above Error means off.
    using Threshold = int;
    static constexpr Threshold off = int(Level::Error) + 1;
    struct Directive {
        std::string target;
        Threshold threshold;
    };
    static std::optional<Threshold> parse_threshold(std::string_view);
    Threshold m_default { int(Level::Error) };
    std::vector<Directive> m_directives;
};

// Installs the process-wide filter, read from LOG_LEVEL's value. Installs once: a second call
// returns an error and changes nothing. Before it, events from INFO up are written.
[[nodiscard]] Result<void, TextError> init_logging(std::string_view log_level);

// Replaces the filter without the once-only rule (for tests).
void set_filter(Filter);

// Whether an event of this level and target passes the installed filter.
bool enabled(Level, std::string_view target);

// Writes one event if the filter lets it through. Never blocks on a slow standard output.
void write(Level, std::string_view target, std::string_view message, const std::vector<Field>& fields = {});

inline void trace(std::string_view target, std::string_view message, const std::vector<Field>& fields = {}) { write(Level::Trace, target, message, fields); }
inline void debug(std::string_view target, std::string_view message, const std::vector<Field>& fields = {}) { write(Level::Debug, target, message, fields); }
inline void info(std::string_view target, std::string_view message, const std::vector<Field>& fields = {}) { write(Level::Info, target, message, fields); }
inline void warn(std::string_view target, std::string_view message, const std::vector<Field>& fields = {}) { write(Level::Warn, target, message, fields); }
inline void error(std::string_view target, std::string_view message, const std::vector<Field>& fields = {}) { write(Level::Error, target, message, fields); }

// A named span with fields, entered on this thread for the guard's lifetime; events logged on
// this thread meanwhile carry it. Spans nest and must end in reverse order; a coroutine must not
// keep one across a suspension, since it may resume on another thread.
class Span {
public:
    explicit Span(std::string name, std::vector<Field> fields = {});
    ~Span();
    Span(const Span&) = delete;
    Span& operator=(const Span&) = delete;

    const std::string& name() const { return m_name; }
    const std::vector<Field>& fields() const { return m_fields; }

private:
    std::string m_name;
    std::vector<Field> m_fields;
};

// Where finished lines go (without their newline): standard output unless replaced. Tests use
// this to read what was logged; passing an empty function restores standard output.
using Sink = std::function<void(std::string_view line)>;
void set_sink(Sink);

// Lines dropped so far because standard output could not keep up.
std::uint64_t dropped_lines();

// Waits up to timeout_ms for queued lines to reach standard output.
void flush(int timeout_ms = 1000);

// Appends text as a JSON string, quotes included; bytes that are not valid UTF-8 become U+FFFD.
void append_json_string(std::string& out, std::string_view text);

}
