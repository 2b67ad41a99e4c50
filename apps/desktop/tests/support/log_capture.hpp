/*
 * Redirects the log into a list in memory that tests can read whole or by substring. A mutex
 * guards the list, as lines may be added while a test reads.
 */
#pragma once

#include "support/log.hpp"

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tessarine::testing {

// Collects every logged line for its lifetime, then restores standard output and the "info" filter.
class LogCapture {
public:
    LogCapture()
    {
        // The sink holds this object's address, hence no copies, and the destructor removes it
        // before the list goes away.
        log::set_sink([this](std::string_view line) {
            std::lock_guard lock(m_mutex);
            m_lines.emplace_back(line);
        });
    }
    ~LogCapture()
    {
        log::set_sink({});
        log::set_filter(log::Filter::parse_or_info("info"));
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines()
    {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }

    // The lines that hold text.
    std::vector<std::string> containing(std::string_view text)
    {
        // Searches under the lock and returns copies, which later log lines cannot disturb.
        std::lock_guard lock(m_mutex);
        std::vector<std::string> found;
        for (const auto& line : m_lines)
            if (line.find(text) != std::string::npos)
                found.push_back(line);
        return found;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

}
