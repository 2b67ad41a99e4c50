#pragma once

// Structured logging: one JSON object per line on standard output, with the keys "timestamp",
// "level", "fields" (the message first) and "target" (the module path of the event).

#include <cstdint>
#include <functional>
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
    Field(std::string k, std::uint64_t v) : key(std::move(k)), value(std::int64_t(v)) {}
    Field(std::string k, double v) : key(std::move(k)), value(v) {}
    Field(std::string k, bool v) : key(std::move(k)), value(v) {}
};

// Whether an event of this level and target passes the installed filter.
bool enabled(Level, std::string_view target);

// Writes one event if the filter lets it through. Never blocks on a slow standard output.
void write(Level, std::string_view target, std::string_view message, const std::vector<Field>& fields = {});

inline void trace(std::string_view target, std::string_view message, const std::vector<Field>& fields = {}) { write(Level::Trace, target, message, fields); }
inline void debug(std::string_view target, std::string_view message, const std::vector<Field>& fields = {}) { write(Level::Debug, target, message, fields); }
inline void info(std::string_view target, std::string_view message, const std::vector<Field>& fields = {}) { write(Level::Info, target, message, fields); }
inline void warn(std::string_view target, std::string_view message, const std::vector<Field>& fields = {}) { write(Level::Warn, target, message, fields); }
inline void error(std::string_view target, std::string_view message, const std::vector<Field>& fields = {}) { write(Level::Error, target, message, fields); }

// Where finished lines go (without their newline): standard output unless replaced. Tests use
// this to read what was logged; passing an empty function restores standard output.
using Sink = std::function<void(std::string_view line)>;
void set_sink(Sink);

}
