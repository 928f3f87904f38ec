#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

// Internal to registry/fleet/.
// The circuit breaker of a client of the shared store (Redis), with its counters.
namespace domainreg::registry {

// What a client of the shared store counts. The shared store's and its reader's add up to the
// shared cache's metrics (`+=`).
struct SharedCounters {
    unsigned long long hits = 0;
    unsigned long long misses = 0;
    unsigned long long failures = 0;      // attempts that failed: down, slow, errors
    unsigned long long breakerOpens = 0;  // times the store was left alone
    bool breakerOpen = false;

    SharedCounters& operator+=(const SharedCounters& other) {
        hits += other.hits;
        misses += other.misses;
        failures += other.failures;
        breakerOpens += other.breakerOpens;
        breakerOpen = breakerOpen || other.breakerOpen;
        return *this;
    }
};

// After `failures` failed attempts in a row the store is left alone for `pause`, said once in
// the log until an attempt succeeds again. The failures in a row and the pause belong to the
// client's own thread; the counters may be read from any thread.
class StoreBreaker {
public:
    using Clock = std::chrono::steady_clock;
    using LogSink = std::function<void(const std::string&)>;

    // The log lines: "<failing> (<why>): <notAsked> <pause> ms at a time until <until>" when
    // the breaker opens, `again` when an attempt succeeds after that.
    struct Lines {
        std::string_view failing;
        std::string_view notAsked;
        std::string_view until;
        std::string_view again;
    };

    StoreBreaker(int failures, std::chrono::milliseconds pause, Lines lines, LogSink log);

    // Whether the store is being left alone.
    bool paused(Clock::time_point now) const { return now < m_pausedUntil; }
    void failed(const std::string& why);
    void succeeded();

    void countHit() { m_hits.fetch_add(1, std::memory_order_relaxed); }
    void countMiss() { m_misses.fetch_add(1, std::memory_order_relaxed); }
    SharedCounters counters() const;

private:
    const int m_failures;
    const std::chrono::milliseconds m_pause;
    const Lines m_lines;
    const LogSink m_log;

    // The client's thread only.
    int m_failuresInRow = 0;
    Clock::time_point m_pausedUntil{};

    std::atomic<unsigned long long> m_hits{0};
    std::atomic<unsigned long long> m_misses{0};
    std::atomic<unsigned long long> m_failed{0};
    std::atomic<unsigned long long> m_opens{0};
    std::atomic<bool> m_open{false};
};

}  // namespace domainreg::registry
