#pragma once

#include <deque>
#include <functional>
#include <string>
#include <unordered_map>

#include "core/stoppablethread.h"

namespace domainreg::service {

// One thread for work too long for the front's thread (reading a bulk body), in turns between
// clients: a job is taken a step at a time (until it returns false), and each client's jobs
// one after the other, a step of one client's then of the next's.
class TurnWorker {
public:
    TurnWorker() = default;
    ~TurnWorker() { stop(); }
    TurnWorker(const TurnWorker&) = delete;
    TurnWorker& operator=(const TurnWorker&) = delete;

    void start();
    // Finishes the jobs posted, then lets the thread end.
    void stop();
    void post(const std::string& client, std::function<bool()> job);

private:
    void run();

    std::unordered_map<std::string, std::deque<std::function<bool()>>> m_jobs;  // by client
    std::deque<std::string> m_turns;         // the clients with jobs, in turn
    const std::string* m_serving = nullptr;  // whose step runs now (out of m_turns)
    StoppableThread m_thread;                // last: its loop uses the members above
};

}  // namespace domainreg::service
