#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "registry/text/verdict.h"

namespace domainreg::service {

// Writes the check log to stderr from a thread of its own, in batches a few times a second,
// so that answering a check costs no system call for its log line and never waits on a slow
// pipe. While stderr cannot keep up, lines beyond a bound are dropped and their number is
// logged. The destructor writes what is still pending.
class LogWriter {
public:
    LogWriter();
    ~LogWriter();
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;

    // Queues one line, which ends in '\n'.
    void write(const std::string& line);

private:
    void run();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::string m_pending;
    std::size_t m_dropped = 0;
    bool m_stopping = false;
    std::thread m_thread;  // last: starts once the members above exist
};

// Now in UTC to the millisecond, as log lines begin: "2026-12-30T02:44:22.123Z".
std::string logTime();

// One line per check: time, client, name, verdict, source, milliseconds, endpoint (and for an
// unknown answer, why).
std::string checkLogLine(std::string_view client, std::string_view name, registry::Verdict verdict,
                         std::string_view source, std::string_view detail,
                         std::chrono::steady_clock::duration elapsed, std::string_view endpoint);

}  // namespace domainreg::service
