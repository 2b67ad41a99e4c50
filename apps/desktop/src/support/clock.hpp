#pragma once

#include "support/time.hpp"

#include <atomic>
#include <chrono>

namespace tessarine::support {

// Time source of the modules that decide by time, so that tests can set it.
class Clock {
public:
    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
    // Moves on with time alone, never with a change of the system time (a time sync, a correction
    // by hand): how long something has lasted is read here.
    virtual std::chrono::steady_clock::time_point monotonic_now() const = 0;
};

class SystemClock final : public Clock {
public:
    TimePoint now() const override { return utc_now(); }
    std::chrono::steady_clock::time_point monotonic_now() const override { return std::chrono::steady_clock::now(); }
    static const SystemClock& instance();
};

// A clock that only moves when told; safe to read from several threads. advance is time passing;
// set changes the system time, which leaves the monotonic reading where it was.
class ManualClock final : public Clock {
public:
    explicit ManualClock(TimePoint start) : m_now(start.time_since_epoch().count()) {}
    TimePoint now() const override { return TimePoint(Nanoseconds(m_now.load())); }
    std::chrono::steady_clock::time_point monotonic_now() const override
    {
        using Steady = std::chrono::steady_clock;
        return Steady::time_point(std::chrono::duration_cast<Steady::duration>(Nanoseconds(m_elapsed.load())));
    }
    void set(TimePoint value) { m_now.store(value.time_since_epoch().count()); }
    void advance(Nanoseconds by)
    {
        m_now.fetch_add(by.count());
        m_elapsed.fetch_add(by.count());
    }

private:
    std::atomic<Nanoseconds::rep> m_now;
    std::atomic<Nanoseconds::rep> m_elapsed {0};
};

}
