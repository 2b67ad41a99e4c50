/*
 * Filters log events by level and target, renders each as a one-line JSON object and hands it to
 * the installed sink or, when there is none, to a background thread that writes standard output.
 * Filtering and rendering happen on the calling thread, so a line carries the spans that thread
 * has entered; only the finished text crosses threads. The filter is replaced as a whole through
 * an atomic pointer, while the sink and the output queue each have their own mutex. Events can be
 * written before init_logging, under the initial "info" filter.
 */
#include "support/log.hpp"

#include "support/time.hpp"
#include "support/utf8.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include <cerrno>
#include <pthread.h>
#include <unistd.h>

namespace tessarine::log {

namespace {

constexpr std::string_view log_target = "tessarine_desktop_lib::support::log";

// Enough for bursts while standard output is slow; beyond it lines are dropped, not waited for.
constexpr std::size_t max_queued_lines = 8192;

std::string_view trim_ascii(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

bool is_target_text(std::string_view text)
{
    if (text.empty())
        return false;
    for (char c : text) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

// A prefix that itself ends in "::" is already at a boundary, so "a::" covers "a::b" through the
// second test.
bool target_matches(std::string_view target, std::string_view prefix)
{
    if (!target.starts_with(prefix))
        return false;
    // A prefix ends at a module boundary: "a::b" covers "a::b::c", not "a::bc".
    return target.size() == prefix.size() || prefix.ends_with("::") || target.substr(prefix.size()).starts_with("::");
}

// Writes lines to standard output from a thread of its own.
class Output {
public:
    static Output& instance()
    {
        // Never destroyed: events may still be logged while the process exits.
        static Output* output = new Output();
        return *output;
    }

    void push(std::string line)
    {
        std::lock_guard lock(m_mutex);
        // A full queue means the writer thread has already been started and woken, so this path
        // only counts. The writer picks the count up together with the queued lines.
        if (m_queue.size() >= max_queued_lines) {
            ++m_dropped_unreported;
            m_dropped.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        m_queue.push_back(std::move(line));
        // Started on the first queued line, so a process that logs only to a sink never gets the
        // thread.
        start_locked();
        m_wake.notify_one();
    }

    std::uint64_t dropped() const { return m_dropped.load(std::memory_order_relaxed); }

    // Returns at once when nothing was ever queued, and after the timeout even if lines are still
    // waiting. Lines pushed by other threads meanwhile prolong the wait.
    void flush(int timeout_ms)
    {
        std::unique_lock lock(m_mutex);
        m_idle.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return m_queue.empty() && !m_writing && m_dropped_unreported == 0; });
    }

private:
    Output() = default;

    // The caller must hold m_mutex, which is what guards m_started. The new thread blocks on the
    // same mutex until push releases it, then finds the line already queued.
    void start_locked()
    {
        if (m_started)
            return;
        m_started = true;
        std::thread([this] { run(); }).detach();
        // The thread is detached and nobody joins it, so this handler gives it up to one second at
        // normal exit to write what is queued.
        std::atexit([] { Output::instance().flush(1000); });
    }

    void run()
    {
        // A closed pipe on standard output must cost lines, not the process.
        sigset_t set;
        // SIGPIPE is raised in the thread that writes, so blocking it here is enough. The write
        // then fails with an error and write_all gives up the rest of that block.
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);

        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return !m_queue.empty() || m_dropped_unreported > 0; });
            // Taking the whole queue lets the slow write run without the lock: callers can queue
            // another 8192 lines while this block goes out.
            auto lines = std::exchange(m_queue, {});
            std::uint64_t dropped = std::exchange(m_dropped_unreported, 0);
            m_writing = true;
            lock.unlock();
            std::string block;
            for (auto& line : lines) {
                block += line;
                block.push_back('\n');
            }
            // The notice obeys the filter like any other event. If it is filtered out the pending
            // count is gone, but m_dropped still includes it. It is formatted on this thread,
            // where no span is entered, so it has no span members.
            if (dropped > 0 && enabled(Level::Warn, log_target)) {
                block += format_dropped(dropped);
                block.push_back('\n');
            }
            write_all(block);
            lock.lock();
            m_writing = false;
            // Must be the same condition that flush waits for. Lines that arrived during the write
            // postpone the wake-up to a later round.
            if (m_queue.empty() && m_dropped_unreported == 0)
                m_idle.notify_all();
        }
    }

    static std::string format_dropped(std::uint64_t count);

    // A write may accept only part of the data, so the loop goes on with the remainder; an
    // interrupted call is repeated.
    static void write_all(std::string_view data)
    {
        while (!data.empty()) {
            ssize_t written = ::write(STDOUT_FILENO, data.data(), data.size());
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                return; // not retried: logging never stops the agent
            data.remove_prefix(std::size_t(written));
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::deque<std::string> m_queue;
    // Drops not yet announced in the output; guarded by m_mutex and reset by each round of the
    // writer, unlike m_dropped, which only grows.
    std::uint64_t m_dropped_unreported { 0 };
    std::atomic<std::uint64_t> m_dropped { 0 };
    bool m_started { false };
    // True while lines have left the queue but are not yet written. Without it flush would see an
    // empty queue and return too early.
    bool m_writing { false };
};

// Readers hold their own reference while they use a filter, so replacing it never frees one in
// use.
std::atomic<std::shared_ptr<const Filter>> installed_filter { std::make_shared<const Filter>(Filter::parse_or_info("info")) };
std::atomic<bool> logging_installed { false };

std::mutex sink_mutex;
Sink sink;
// Lets write() skip sink_mutex when no sink is installed. It is only a hint; the sink itself is
// checked again under the lock.
std::atomic<bool> sink_set { false };

// Innermost span last. The pointers are not owning: each stays valid because the Span destructor
// removes it.
thread_local std::vector<const Span*> entered_spans;

void append_value(std::string& out, const FieldValue& value)
{
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>)
                append_json_string(out, v);
            else if constexpr (std::is_same_v<T, bool>)
                out += v ? "true" : "false";
            else if constexpr (std::is_same_v<T, double>) {
                // JSON has no notation for NaN or the infinities.
                if (std::isfinite(v))
                    out += fmt::format("{}", v);
                else
                    out += "null";
            } else
                out += fmt::format("{}", v);
        },
        value);
}

// Puts a comma before every field, so it must follow a member already written, here "message".
void append_fields(std::string& out, const std::vector<Field>& fields)
{
    for (const auto& field : fields) {
        out.push_back(',');
        append_json_string(out, field.key);
        out.push_back(':');
        append_value(out, field.value);
    }
}

// Fields come first and the name last: a span "load" with the field id 7 gives
// {"id":7,"name":"load"}, and without fields {"name":"load"}.
void append_span(std::string& out, const Span& span)
{
    out.push_back('{');
    bool first = true;
    for (const auto& field : span.fields()) {
        if (!first)
            out.push_back(',');
        first = false;
        append_json_string(out, field.key);
        out.push_back(':');
        append_value(out, field.value);
    }
    if (!first)
        out.push_back(',');
    out += "\"name\":";
    append_json_string(out, span.name());
    out.push_back('}');
}

std::string format_line(Level level, std::string_view target, std::string_view message, const std::vector<Field>& fields)
{
    std::string line = "{\"timestamp\":\"" + support::format_log_time(support::utc_now()) + "\",\"level\":\"";
    line += to_text(level);
    line += "\",\"fields\":{\"message\":";
    append_json_string(line, message);
    append_fields(line, fields);
    line += "},\"target\":";
    append_json_string(line, target);
    // "span" repeats the innermost span, while "spans" lists all from the outermost inward. With
    // "a" entered before "b", "span" is b and "spans" is a, b. Outside any span both members are
    // left out.
    if (!entered_spans.empty()) {
        line += ",\"span\":";
        append_span(line, *entered_spans.back());
        line += ",\"spans\":[";
        for (std::size_t i = 0; i < entered_spans.size(); ++i) {
            if (i > 0)
                line.push_back(',');
            append_span(line, *entered_spans[i]);
        }
        line.push_back(']');
    }
    line.push_back('}');
    return line;
}

std::string Output::format_dropped(std::uint64_t count)
{
    return format_line(Level::Warn, log_target, "log lines dropped while standard output was busy", { { "count", count } });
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

void append_json_string(std::string& out, std::string_view text)
{
    out.push_back('"');
    std::size_t offset = 0;
    while (offset < text.size()) {
        auto c = static_cast<unsigned char>(text[offset]);
        if (c < 0x80) {
            ++offset;
            switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (c < 0x20 || c == 0x7f)
                    out += fmt::format("\\u{:04x}", c);
                else
                    out.push_back(static_cast<char>(c));
            }
            continue;
        }
        std::size_t start = offset;
        // Decoding moves offset past the bytes it consumed, and the loop relies on that to end.
        // U+FFFD as a result, when the text does not hold that character here, marks undecodable
        // input, which is replaced so that the line stays valid UTF-8.
        char32_t code_point = support::utf8::decode(text, offset);
        if (code_point == U'\uFFFD' && !text.substr(start).starts_with("\xEF\xBF\xBD"))
            out += "\xEF\xBF\xBD";
        else
            out.append(text.substr(start, offset - start));
    }
    out.push_back('"');
}

// Ignores ASCII case but needs the whole word: "WARN" is accepted, "warning" is not.
std::optional<Filter::Threshold> Filter::parse_threshold(std::string_view text)
{
    std::string lower;
    for (char c : text)
        lower.push_back(c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c);
    if (lower == "trace")
        return int(Level::Trace);
    if (lower == "debug")
        return int(Level::Debug);
    if (lower == "info")
        return int(Level::Info);
    if (lower == "warn")
        return int(Level::Warn);
    if (lower == "error")
        return int(Level::Error);
    if (lower == "off")
        return off;
    return std::nullopt;
}

// Reads a comma-separated list: "info,a::b=debug" sets the default to info and adds one directive
// for a::b. Empty parts are skipped, a later bare level replaces an earlier one, and a single bad
// part rejects the whole expression, as does one with no parts at all.
std::optional<Filter> Filter::parse(std::string_view expression)
{
    Filter filter;
    bool any = false;
    while (true) {
        auto comma = expression.find(',');
        auto part = trim_ascii(expression.substr(0, comma));
        if (!part.empty()) {
            auto equals = part.find('=');
            if (equals == std::string_view::npos) {
                auto threshold = parse_threshold(part);
                if (!threshold)
                    return std::nullopt;
                filter.m_default = *threshold;
            } else {
                auto target = trim_ascii(part.substr(0, equals));
                auto threshold = parse_threshold(trim_ascii(part.substr(equals + 1)));
                if (!is_target_text(target) || !threshold)
                    return std::nullopt;
                filter.m_directives.push_back({ std::string(target), *threshold });
            }
            any = true;
        }
        if (comma == std::string_view::npos)
            break;
        expression.remove_prefix(comma + 1);
    }
    if (!any)
        return std::nullopt;
    return filter;
}

Filter Filter::parse_or_info(std::string_view expression)
{
    if (auto filter = parse(expression))
        return *filter;
    Filter info;
    info.m_default = int(Level::Info);
    return info;
}

bool Filter::enabled(Level level, std::string_view target) const
{
    // With "a::b=error,a=debug", the target "a::b::c" gets error although "a" also matches and
    // comes later; "a::x" gets debug.
    const Directive* best = nullptr;
    // The longest matching target decides; among equals, the one written last.
    for (const auto& directive : m_directives) {
        if (target_matches(target, directive.target) && (!best || directive.target.size() >= best->target.size()))
            best = &directive;
    }
    Threshold threshold = best ? best->threshold : m_default;
    // Relies on level numbers rising with severity: a threshold of info lets warn and error
    // through.
    return int(level) >= threshold;
}

Result<void, TextError> init_logging(std::string_view log_level)
{
    bool expected = false;
    // The exchange lets exactly one caller win, even when several race; the others fail without
    // touching the filter. An unreadable level is no failure, it falls back to info.
    if (!logging_installed.compare_exchange_strong(expected, true))
        return fail(TextError { "logging is already installed" });
    set_filter(Filter::parse_or_info(log_level));
    return {};
}

void set_filter(Filter filter)
{
    installed_filter.store(std::make_shared<const Filter>(std::move(filter)));
}

bool enabled(Level level, std::string_view target)
{
    return installed_filter.load()->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message, const std::vector<Field>& fields)
{
    if (!enabled(level, target))
        return;
    std::string line = format_line(level, target, message, fields);
    if (sink_set.load()) {
        // The sink runs with the mutex held, so its calls never overlap and set_sink waits for a
        // running one. It must not log or call set_sink itself, as the mutex is not recursive. It
        // gets the line without a line feed.
        std::lock_guard lock(sink_mutex);
        if (sink) {
            sink(line);
            return;
        }
    }
    Output::instance().push(std::move(line));
}

// Registers its own address, so the object must stay in place and be destroyed on the thread that
// created it, whose list holds the pointer.
Span::Span(std::string name, std::vector<Field> fields) : m_name(std::move(name)), m_fields(std::move(fields))
{
    entered_spans.push_back(this);
}

Span::~Span()
{
    // Spans end in reverse order; tolerate a misuse rather than corrupt the stack.
    if (!entered_spans.empty() && entered_spans.back() == this)
        entered_spans.pop_back();
    else
        std::erase(entered_spans, this);
}

// An empty Sink sends later events back to standard output. Lines already queued there are still
// written there.
void set_sink(Sink s)
{
    std::lock_guard lock(sink_mutex);
    sink = std::move(s);
    sink_set.store(static_cast<bool>(sink));
}

std::uint64_t dropped_lines() { return Output::instance().dropped(); }

void flush(int timeout_ms) { Output::instance().flush(timeout_ms); }

}
