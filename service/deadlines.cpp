#include "service/deadlines.h"

#include <vector>

#include "service/bulkstream.h"
#include "service/platform.h"

namespace domainreg::service {

namespace {
// How often the watchdog looks for connections past their deadline.
constexpr std::chrono::milliseconds kWatchdogTick{250};
}  // namespace

void Deadlines::start() {
    m_thread.start([this] { run(); });
}

void Deadlines::stop() {
    m_thread.stop();
}

void Deadlines::nameByHeader(int fd, bool fromHeader) {
    std::lock_guard lock(m_thread.mutex);
    if (fromHeader) {
        m_namedByHeader.insert(fd);
    } else {
        m_namedByHeader.erase(fd);
    }
}

bool Deadlines::watch(MHD_Connection* connection, int fd) {
    std::lock_guard lock(m_thread.mutex);
    const bool namedByHeader = m_namedByHeader.erase(fd) != 0;
    if (m_watched.size() >= m_limits.connections) {
        platform::shutdownSocket(fd);  // over the limit: closed at once
        return namedByHeader;
    }
    m_watched[connection] = {fd, Clock::now() + m_limits.request, {}};
    return namedByHeader;
}

void Deadlines::forget(MHD_Connection* connection) {
    std::lock_guard lock(m_thread.mutex);
    m_watched.erase(connection);
}

void Deadlines::arm(MHD_Connection* connection) {
    std::lock_guard lock(m_thread.mutex);
    if (const auto found = m_watched.find(connection); found != m_watched.end()) {
        found->second.deadline = Clock::now() + m_limits.request;
    }
}

void Deadlines::hold(MHD_Connection* connection) {
    std::lock_guard lock(m_thread.mutex);
    if (const auto found = m_watched.find(connection); found != m_watched.end()) {
        found->second.deadline = Clock::time_point::max();
    }
}

void Deadlines::keepAlive(MHD_Connection* connection, const std::shared_ptr<BulkStream>& stream) {
    std::lock_guard lock(m_thread.mutex);
    if (const auto found = m_watched.find(connection); found != m_watched.end()) {
        found->second.stream = stream;
    }
}

void Deadlines::run() {
    const auto quiet = m_limits.heartbeat;
    std::unique_lock lock(m_thread.mutex);
    std::vector<std::shared_ptr<BulkStream>> streams;
    while (!m_thread.wake.wait_for(lock, kWatchdogTick, [this] { return m_thread.stopping; })) {
        const auto now = Clock::now();
        for (auto& [connection, watch] : m_watched) {
            if (watch.deadline <= now) {
                // libmicrohttpd sees the end of the stream and closes the connection itself.
                platform::shutdownSocket(watch.fd);
                watch.deadline = Clock::time_point::max();
            }
            if (auto stream = watch.stream.lock(); stream && quiet.count() > 0) {
                streams.push_back(std::move(stream));
            }
        }
        if (streams.empty()) {
            continue;
        }
        // A stream's lock is taken before this one where a line is handed over: never both
        // held here.
        lock.unlock();
        for (const auto& stream : streams) {
            stream->heartbeat(now, quiet);
        }
        streams.clear();
        lock.lock();
    }
}

}  // namespace domainreg::service
