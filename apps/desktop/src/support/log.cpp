#include "support/log.hpp"

#include "support/time.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <mutex>

namespace tessarine::log {

namespace {

std::mutex sink_mutex;
Sink sink;

void append_escaped(std::string& out, std::string_view text)
{
    out.push_back('"');
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20)
                out += fmt::format("\\u{:04x}", c);
            else
                out.push_back(static_cast<char>(c));
        }
    }
    out.push_back('"');
}

}

std::string_view to_text(Level level)
{
    switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    }
    return "INFO";
}

bool enabled(Level level, std::string_view) { return level >= Level::Info; }

void write(Level level, std::string_view target, std::string_view message, const std::vector<Field>& fields)
{
    if (!enabled(level, target))
        return;
    std::string line = "{\"timestamp\":\"" + support::format_log_time(support::utc_now()) + "\",\"level\":\"";
    line += to_text(level);
    line += "\",\"fields\":{\"message\":";
    append_escaped(line, message);
    for (const auto& field : fields) {
        line.push_back(',');
        append_escaped(line, field.key);
        line.push_back(':');
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::string>)
                    append_escaped(line, v);
                else if constexpr (std::is_same_v<T, bool>)
                    line += v ? "true" : "false";
                else
                    line += fmt::format("{}", v);
            },
            field.value);
    }
    line += "},\"target\":";
    append_escaped(line, target);
    line.push_back('}');

    std::lock_guard lock(sink_mutex);
    if (sink) {
        sink(line);
    } else {
        line.push_back('\n');
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }
}

void set_sink(Sink s)
{
    std::lock_guard lock(sink_mutex);
    sink = std::move(s);
}

}
