#include "service/logwriter.h"

#include <chrono>
#include <cstdio>
#include <ctime>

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

std::string logTime() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    // Every check writes a line: the date and time are written once a second, per thread.
    thread_local std::time_t formattedSecond = -1;
    thread_local char formatted[32] = {};
    if (seconds != formattedSecond) {
        std::tm utc{};
        gmtime_r(&seconds, &utc);
        std::snprintf(formatted, sizeof formatted, "%04d-%02d-%02dT%02d:%02d:%02d",
                      utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                      utc.tm_sec);
        formattedSecond = seconds;
    }
    std::string text = formatted;
    const int ms = static_cast<int>(millis);
    text += '.';
    text += static_cast<char>('0' + ms / 100);
    text += static_cast<char>('0' + ms / 10 % 10);
    text += static_cast<char>('0' + ms % 10);
    text += 'Z';
    return text;
}

// One line per check: time, client, name, verdict, source, milliseconds, endpoint (and for an
// unknown answer, why).
std::string checkLogLine(std::string_view client, std::string_view name, registry::Verdict verdict,
                         std::string_view source, std::string_view detail,
                         std::chrono::steady_clock::duration elapsed, std::string_view endpoint) {
    std::string line = logTime();
    line += ' ';
    line += client;
    line += ' ';
    line += name;
    line += ' ';
    line += registry::verdictName(verdict);
    line += ' ';
    line += source;
    line += ' ';
    line += std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    line += "ms ";
    line += endpoint;
    if (!detail.empty()) {
        line += " (";
        line += detail;
        line += ')';
    }
    line += '\n';
    return line;
}

}  // namespace domainreg::service
