/*
 * Callers append lines to one pending string under a mutex; a single writer thread swaps that
 * string out and writes it to stderr with the mutex released, so a slow stderr holds up only that
 * thread. The writer wakes after an interval, at a size threshold or on shutdown. Destruction sets
 * the stop flag and joins the thread after its last batch.
 */
#include "service/logwriter.h"

#include <chrono>
#include <cstdio>

namespace domainreg::service {

namespace {

constexpr auto kFlushInterval = std::chrono::milliseconds(50);
constexpr std::size_t kEarlyFlush = 64 * 1024;        // wake the writer before the interval
constexpr std::size_t kMaxPending = 4 * 1024 * 1024;  // beyond this, lines are dropped

}  // namespace

LogWriter::LogWriter() : m_thread([this] { run(); }) {}

LogWriter::~LogWriter() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    m_thread.join();
}

void LogWriter::write(const std::string& line) {
    bool wake = false;
    {
        std::lock_guard lock(m_mutex);
        // A line is dropped whole: with 4,194,300 bytes pending, a 10-byte line is refused while a
        // 4-byte one still fits.
        if (m_pending.size() + line.size() > kMaxPending) {
            ++m_dropped;
            return;
        }
        m_pending += line;
        wake = m_pending.size() >= kEarlyFlush;
    }
    if (wake) {
        m_wake.notify_one();
    }
}

void LogWriter::run() {
    std::string batch;
    for (;;) {
        std::size_t dropped = 0;
        bool last = false;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait_for(lock, kFlushInterval,
                            [this] { return m_stopping || m_pending.size() >= kEarlyFlush; });
            batch.swap(m_pending);
            m_pending.clear();
            dropped = m_dropped;
            m_dropped = 0;
            // Read under the same lock as the swap, so the final batch holds what was queued
            // before the stop.
            last = m_stopping;
        }
        if (dropped > 0) {
            batch += "domainreg-checkd: " + std::to_string(dropped) +
                     " log lines dropped: stderr could not keep up\n";
        }
        if (!batch.empty()) {
            std::fwrite(batch.data(), 1, batch.size(), stderr);
            std::fflush(stderr);
            batch.clear();
        }
        if (last) {
            return;
        }
    }
}

}  // namespace domainreg::service
