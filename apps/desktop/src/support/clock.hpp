#pragma once

#include "support/time.hpp"

#include <atomic>

namespace tessarine::support {

// Time source of the modules that decide by time, so that tests can set it.
class Clock {
public:
    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
};

class SystemClock final : public Clock {
public:
    TimePoint now() const override { return utc_now(); }
    static const SystemClock& instance();
};

// A clock that only moves when told; safe to read from several threads.
class ManualClock final : public Clock {
public:
    explicit ManualClock(TimePoint start) : m_now(start.time_since_epoch().count()) {}
    TimePoint now() const override { return TimePoint(Nanoseconds(m_now.load())); }
    void set(TimePoint value) { m_now.store(value.time_since_epoch().count()); }
    void advance(Nanoseconds by) { m_now.fetch_add(by.count()); }

private:
    std::atomic<Nanoseconds::rep> m_now;
};

}
