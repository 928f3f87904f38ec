#include "service/deadlines.h"

#include <vector>

#include "service/bulkstream.h"
#include "service/platform.h"

namespace domainreg::service {

void Deadlines::nameByHeader(int fd, bool fromHeader) {
    if (fromHeader) {
        m_namedByHeader.insert(fd);
    } else {
        m_namedByHeader.erase(fd);
    }
}

bool Deadlines::watch(MHD_Connection* connection, int fd) {
    const bool namedByHeader = m_namedByHeader.erase(fd) != 0;
    if (m_watched.size() >= m_limits.connections) {
        platform::shutdownSocket(fd);  // over the limit: closed at once
        return namedByHeader;
    }
    m_watched[connection] = {fd, Clock::now() + m_limits.request, {}};
    return namedByHeader;
}

void Deadlines::forget(MHD_Connection* connection) {
    m_watched.erase(connection);
}

void Deadlines::arm(MHD_Connection* connection) {
    if (const auto found = m_watched.find(connection); found != m_watched.end()) {
        found->second.deadline = Clock::now() + m_limits.request;
    }
}

void Deadlines::hold(MHD_Connection* connection) {
    if (const auto found = m_watched.find(connection); found != m_watched.end()) {
        found->second.deadline = Clock::time_point::max();
    }
}

void Deadlines::keepAlive(MHD_Connection* connection, const std::shared_ptr<BulkStream>& stream) {
    if (const auto found = m_watched.find(connection); found != m_watched.end()) {
        found->second.stream = stream;
    }
}

void Deadlines::tick(Clock::time_point now) {
    const auto quiet = m_limits.heartbeat;
    std::vector<std::shared_ptr<BulkStream>> streams;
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
    // A heartbeat may resume its connection: done once the table is no longer walked.
    for (const auto& stream : streams) {
        stream->heartbeat(now, quiet);
    }
}

}  // namespace domainreg::service
