#pragma once

#include "support/log.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace tessarine::testing {

// Collects every logged line for its lifetime, then restores standard output and the "info" filter.
class LogCapture {
public:
    LogCapture()
    {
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

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

}
