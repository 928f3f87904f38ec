#include "service/turnworker.h"

namespace domainreg::service {

void TurnWorker::start() {
    m_thread.start([this] { run(); });
}

void TurnWorker::stop() {
    m_thread.stop();
}

void TurnWorker::post(const std::string& client, std::function<bool()> job) {
    {
        std::lock_guard lock(m_thread.mutex);
        std::deque<std::function<bool()>>& jobs = m_jobs[client];
        if (jobs.empty() && !(m_serving && *m_serving == client)) {
            m_turns.push_back(client);
        }
        jobs.push_back(std::move(job));
    }
    m_thread.wake.notify_one();
}

void TurnWorker::run() {
    std::unique_lock lock(m_thread.mutex);
    for (;;) {
        m_thread.wake.wait(lock, [this] { return m_thread.stopping || !m_turns.empty(); });
        if (m_turns.empty()) {
            return;  // stopping, and nothing left to do
        }
        // The client whose turn it is takes one step of its first job, then goes to the back.
        std::string client = std::move(m_turns.front());
        m_turns.pop_front();
        std::function<bool()> job = std::move(m_jobs[client].front());
        m_jobs[client].pop_front();
        m_serving = &client;
        lock.unlock();
        const bool more = job();
        lock.lock();
        m_serving = nullptr;
        const auto jobs = m_jobs.find(client);
        if (more) {
            jobs->second.push_front(std::move(job));
        }
        if (jobs->second.empty()) {
            m_jobs.erase(jobs);
        } else {
            m_turns.push_back(std::move(client));
        }
    }
}

}  // namespace domainreg::service
