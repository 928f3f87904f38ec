#include "registry/fleet/storebreaker.h"

#include <utility>

namespace domainreg::registry {

StoreBreaker::StoreBreaker(int failures, std::chrono::milliseconds pause, Lines lines, LogSink log)
    : m_failures(failures), m_pause(pause), m_lines(lines), m_log(std::move(log)) {}

void StoreBreaker::failed(const std::string& why) {
    m_failed.fetch_add(1, std::memory_order_relaxed);
    if (++m_failuresInRow < m_failures) {
        return;
    }
    m_pausedUntil = Clock::now() + m_pause;
    m_opens.fetch_add(1, std::memory_order_relaxed);
    if (!m_open.exchange(true) && m_log) {
        m_log(std::string(m_lines.failing) + " (" + why + "): " + std::string(m_lines.notAsked) +
              " " + std::to_string(m_pause.count()) + " ms at a time until " +
              std::string(m_lines.until) + "\n");
    }
}

void StoreBreaker::succeeded() {
    m_failuresInRow = 0;
    if (m_open.exchange(false) && m_log) {
        m_log(std::string(m_lines.again) + "\n");
    }
}

SharedCounters StoreBreaker::counters() const {
    return {m_hits.load(), m_misses.load(), m_failed.load(), m_opens.load(), m_open.load()};
}

}  // namespace domainreg::registry
