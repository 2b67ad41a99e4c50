/*
 * Exercises the logger through its output: the tests write lines, take them back and parse them as
 * JSON, so key order, span data, filtering and drop counts are checked as a reader of the log
 * would see them. The first four tests hold a LogCapture while they write. The last two put a pipe
 * in place of standard output, so that the queue and the writer thread take part as well. The
 * filter and the count of dropped lines are shared by the whole process, which is why the pipe
 * tests set the filter themselves and compare the count with a value taken at their start.
 */
#include "support/log.hpp"

#include "support/json_reader.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <thread>

namespace tessarine::log {
namespace {

namespace json = tessarine::testing::json;

using Captured = tessarine::testing::LogCapture;

TEST(Logging, LineIsJsonWithKeysInOrder)
{
    Captured captured;
    // The error value puts a quote, a newline, the control byte 0x01, a valid two-byte character
    // and a lone 0xFF into one string, so a single write covers the escaping and the repair of bad
    // UTF-8.
    write(Level::Info, "tessarine_desktop_lib", "starting trading agent core",
        { { "environment", "development" }, { "local_api_port", 17850 }, { "ratio", 0.5 }, { "ready", true },
            { "error", "bad \"quote\"\n\x01 caf\xc3\xa9 \xff" } });
    auto lines = captured.lines();
    ASSERT_EQ(lines.size(), 1u);
    auto line = json::parse(lines[0]);
    ASSERT_TRUE(line.has_value()) << lines[0];
    // Compared as a vector, so the order of the keys counts as well as their presence.
    EXPECT_EQ(line->keys(), (std::vector<std::string> { "timestamp", "level", "fields", "target" }));
    EXPECT_EQ((*line)["level"].string(), "INFO");
    EXPECT_EQ((*line)["target"].string(), "tessarine_desktop_lib");
    const auto& fields = (*line)["fields"];
    // The message comes ahead of the caller's fields, which keep the order they were passed in.
    EXPECT_EQ(fields.keys(), (std::vector<std::string> { "message", "environment", "local_api_port", "ratio", "ready", "error" }));
    EXPECT_EQ(fields["message"].string(), "starting trading agent core");
    EXPECT_EQ(fields["environment"].string(), "development");
    ASSERT_TRUE(fields["local_api_port"].is_number());
    EXPECT_EQ(fields["local_api_port"].number(), 17850);
    EXPECT_EQ(fields["ratio"].number(), 0.5);
    // std::get throws if the value was written as a string or a number, so this checks the JSON
    // type too.
    EXPECT_EQ(std::get<bool>(fields["ready"].data), true);
    // Control characters are escaped; a byte that is not UTF-8 becomes U+FFFD.
    EXPECT_EQ(fields["error"].string(), "bad \"quote\"\n\x01 caf\xc3\xa9 \xef\xbf\xbd");

    // 2026-03-01T09:30:00.125000Z: six fraction digits and Z.
    const auto& timestamp = (*line)["timestamp"].string();
    // 10 characters of date, the T, 8 of time, the point, 6 digits and the Z make 27; that puts
    // the T at index 10 and the point at 19.
    ASSERT_EQ(timestamp.size(), 27u) << timestamp;
    EXPECT_EQ(timestamp[10], 'T');
    EXPECT_EQ(timestamp[19], '.');
    EXPECT_EQ(timestamp.back(), 'Z');
    // No escape byte means no terminal colour codes inside the JSON.
    EXPECT_EQ(lines[0].find('\x1b'), std::string::npos);
}

TEST(Logging, SpansAppearOnlyInsideSpans)
{
    Captured captured;
    info("t", "outside");
    {
        // A span covers the lines written while its object lives, so the nested blocks decide
        // which lines carry it.
        Span outer("consumer", { { "source", "TELEGRAM" } });
        {
            Span inner("message", { { "id", 7 } });
            info("t", "inside");
        }
        info("t", "outer only");
    }
    info("t", "after");
    auto lines = captured.lines();
    ASSERT_EQ(lines.size(), 4u);

    auto outside = json::parse(lines[0]);
    ASSERT_TRUE(outside);
    EXPECT_EQ(outside->keys(), (std::vector<std::string> { "timestamp", "level", "fields", "target" }));

    auto inside = json::parse(lines[1]);
    ASSERT_TRUE(inside) << lines[1];
    // "span" holds the innermost span, while "spans" lists them from the outermost in: consumer,
    // then message.
    EXPECT_EQ(inside->keys(), (std::vector<std::string> { "timestamp", "level", "fields", "target", "span", "spans" }));
    EXPECT_EQ((*inside)["span"]["name"].string(), "message");
    EXPECT_EQ((*inside)["span"]["id"].number(), 7);
    const auto& spans = (*inside)["spans"].array();
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_EQ(spans[0]["name"].string(), "consumer");
    EXPECT_EQ(spans[0]["source"].string(), "TELEGRAM");
    EXPECT_EQ(spans[1]["name"].string(), "message");

    auto outer_only = json::parse(lines[2]);
    ASSERT_TRUE(outer_only);
    EXPECT_EQ((*outer_only)["span"]["name"].string(), "consumer");
    EXPECT_EQ((*outer_only)["spans"].array().size(), 1u);

    auto after = json::parse(lines[3]);
    ASSERT_TRUE(after);
    // Back to four keys: outside a span both span keys are left out, not written empty.
    EXPECT_EQ(after->keys().size(), 4u);
}

TEST(Logging, FilterGrammar)
{
    struct Case {
        const char* expression;
        std::vector<std::pair<Level, const char*>> written;
        std::vector<std::pair<Level, const char*>> suppressed;
    };
    const char* root = "tessarine_desktop_lib";
    const char* signals = "tessarine_desktop_lib::signals";
    const char* store = "tessarine_desktop_lib::signals::store";
    // Shares its first characters with the signals module but is a different one. Matching by
    // characters alone would wrongly give it the level set for signals.
    const char* signalsx = "tessarine_desktop_lib::signalsx";
    // One bad directive spoils the whole expression: "warn,signals=loud" lets Info through, which
    // "warn" alone would not. Level names may be in capitals, and spaces after a comma and a comma
    // at the end are accepted. Without a bare level, targets that no directive names get error, so
    // other::crate writes Error but not Warn.
    const std::vector<Case> cases = {
        { "info", { { Level::Info, root }, { Level::Warn, root }, { Level::Error, root } }, { { Level::Debug, root }, { Level::Trace, root } } },
        { "debug", { { Level::Debug, root }, { Level::Info, root } }, { { Level::Trace, root } } },
        { "warn", { { Level::Warn, root } }, { { Level::Info, root } } },
        { "TRACE", { { Level::Trace, store } }, {} },
        { "off", {}, { { Level::Error, root } } },
        // Not parsable: behaves as info.
        { "verbose", { { Level::Info, root } }, { { Level::Debug, root } } },
        { "", { { Level::Info, root } }, { { Level::Debug, root } } },
        { "warn,signals=loud", { { Level::Info, root } }, { { Level::Debug, root } } },
        { "=debug", { { Level::Info, root } }, { { Level::Debug, root } } },
        { "a b=debug", { { Level::Info, root } }, { { Level::Debug, root } } },
        { "[span]=debug", { { Level::Info, root } }, { { Level::Debug, root } } },
        // Per target: the most specific prefix decides, at module boundaries.
        { "warn,tessarine_desktop_lib::signals=debug",
            { { Level::Warn, root }, { Level::Debug, signals }, { Level::Debug, store } },
            { { Level::Info, root }, { Level::Trace, signals }, { Level::Info, signalsx } } },
        { "tessarine_desktop_lib=info, tessarine_desktop_lib::signals::store=off",
            { { Level::Info, signals }, { Level::Error, "other::crate" } },
            { { Level::Error, store }, { Level::Warn, "other::crate" } } },
        { "debug,tessarine_desktop_lib::signals=error,", { { Level::Debug, root }, { Level::Error, signals } }, { { Level::Warn, store } } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expression);
        // A new capture for each case keeps the lines of the previous expression out of the count.
        Captured captured;
        set_filter(Filter::parse_or_info(c.expression));
        for (auto [level, target] : c.written)
            write(level, target, "written");
        for (auto [level, target] : c.suppressed)
            write(level, target, "suppressed");
        auto lines = captured.lines();
        // The count alone would miss a suppressed line that came through in place of a lost one,
        // so the message of each line is checked as well.
        EXPECT_EQ(lines.size(), c.written.size());
        for (const auto& line : lines)
            EXPECT_NE(line.find("\"message\":\"written\""), std::string::npos) << line;
    }
}

TEST(Logging, InstallsOnceAndFallsBackToInfo)
{
    Captured captured;
    ASSERT_OK(init_logging("not a level"));
    EXPECT_TRUE(enabled(Level::Info, "x"));
    EXPECT_FALSE(enabled(Level::Debug, "x"));
    // "trace" would turn Debug on, so Debug still being off after the refused call shows that the
    // first filter stayed.
    auto again = init_logging("trace");
    ASSERT_FALSE(again.has_value());
    EXPECT_FALSE(enabled(Level::Debug, "x"));
}

// Points standard output at a pipe for the life of the object.
class StdoutPipe {
public:
    // The duplicate must be taken before dup2 replaces standard output, or there would be nothing
    // to go back to. Only finish() goes back, so a test has to call it.
    StdoutPipe()
    {
        EXPECT_EQ(::pipe(m_fds), 0);
        m_saved = ::dup(STDOUT_FILENO);
        ::dup2(m_fds[1], STDOUT_FILENO);
    }
    // Restores standard output and returns everything written to the pipe meanwhile.
    std::string finish(std::thread& reader)
    {
        // Queued lines have to leave while standard output is still the pipe; after the dup2 below
        // they would go to the real one and be missing from the result.
        log::flush(5000);
        ::dup2(m_saved, STDOUT_FILENO);
        ::close(m_saved);
        ::close(m_fds[1]);
        // The reader ends when read() returns 0, which needs every write end closed: the dup2
        // dropped the one at standard output and the close dropped m_fds[1]. Joining any earlier
        // would wait forever.
        reader.join();
        ::close(m_fds[0]);
        return m_data;
    }
    // The thread appends to m_data through this object, so the object must outlive it. finish()
    // joins it before m_data is read, and so no lock is needed.
    std::thread reader()
    {
        return std::thread([this] {
            char buffer[65536];
            ssize_t n;
            // A read may stop in the middle of a line, so the chunks are joined first and split
            // into lines later.
            while ((n = ::read(m_fds[0], buffer, sizeof buffer)) > 0)
                m_data.append(buffer, std::size_t(n));
        });
    }

private:
    // Index 0 is the read end, index 1 the write end.
    int m_fds[2] {};
    int m_saved { -1 };
    std::string m_data;
};

// Text after the last newline is kept as a line, so a line that was cut short still reaches the
// JSON check and fails there. "a\nb" gives a and b, "a\n" gives just a, and empty data gives
// nothing.
std::vector<std::string> split_lines(const std::string& data)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < data.size()) {
        auto end = data.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(data.substr(start));
            break;
        }
        lines.push_back(data.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

TEST(Logging, WholeLinesFromManyThreadsOnStandardOutput)
{
    set_filter(Filter::parse_or_info("info"));
    auto dropped_before = dropped_lines();
    StdoutPipe out;
    auto reader = out.reader();
    constexpr int threads = 6, per_thread = 300;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([t] {
            std::string padding(200, char('a' + t));
            for (int i = 0; i < per_thread; ++i)
                info("tessarine_desktop_lib::test", "event", { { "thread", t }, { "i", i }, { "padding", padding } });
        });
    }
    for (auto& w : writers)
        w.join();
    auto lines = split_lines(out.finish(reader));

    // next[t] is the number expected next from thread t. Lines of different threads may mix, but
    // those of one thread must keep their order: after 4 from thread 2, its next line has to carry
    // 5.
    std::vector<int> next(threads, 0);
    int events = 0;
    for (const auto& text : lines) {
        auto line = json::parse(text);
        ASSERT_TRUE(line.has_value()) << text;
        if ((*line)["fields"]["message"].string() != "event")
            continue;
        int t = int((*line)["fields"]["thread"].number());
        EXPECT_EQ(int((*line)["fields"]["i"].number()), next[std::size_t(t)]++);
        ++events;
    }
    // An event is either read back or counted as dropped, and the two must add up to 6 * 300 =
    // 1800.
    EXPECT_EQ(events + int(dropped_lines() - dropped_before), threads * per_thread);
}

TEST(Logging, BlockedStandardOutputDropsAndReportsInsteadOfWaiting)
{
    set_filter(Filter::parse_or_info("info"));
    auto dropped_before = dropped_lines();
    StdoutPipe out;
    // Nobody reads yet: the pipe fills, the writer thread blocks, the queue overflows. Logging
    // must still return.
    std::string padding(400, 'x');
    // With 400 bytes of padding each, the lines come to more than 8,000,000 bytes, far beyond what
    // a pipe holds by default.
    for (int i = 0; i < 20000; ++i)
        info("tessarine_desktop_lib::test", "flood", { { "i", i }, { "padding", padding } });
    auto dropped = dropped_lines() - dropped_before;
    EXPECT_GT(dropped, 0u);

    auto reader = out.reader();
    auto lines = split_lines(out.finish(reader));
    int flood = 0;
    // The drops may be reported in more than one warning, so the counts are summed.
    std::int64_t reported = 0;
    for (const auto& text : lines) {
        auto line = json::parse(text);
        ASSERT_TRUE(line.has_value()) << text;
        const auto& message = (*line)["fields"]["message"].string();
        if (message == "flood")
            ++flood;
        if (message == "log lines dropped while standard output was busy") {
            EXPECT_EQ((*line)["level"].string(), "WARN");
            reported += std::int64_t((*line)["fields"]["count"].number());
        }
    }
    EXPECT_EQ(std::uint64_t(reported), dropped);
    // No line may be lost silently or counted twice: those written and those dropped make up all
    // 20000.
    EXPECT_EQ(std::uint64_t(flood) + dropped, 20000u);
}

}
}
