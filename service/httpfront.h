#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "service/acceptor.h"
#include "service/bulkstream.h"
#include "service/checker.h"
#include "service/deadlines.h"
#include "service/frontloop.h"
#include "service/turnworker.h"

struct MHD_Connection;
struct MHD_Daemon;

namespace domainreg::service {

struct FrontLimits {
    unsigned connections = 16384;  // open at once, all clients together
    unsigned perClient = 100;      // open at once from one address
    // A connection that sends and takes nothing for this long is closed.
    unsigned idleTimeoutSeconds = 10;
    // Sending a whole request and taking its answer must fit in this, however steadily the
    // bytes trickle; a kept connection waits at most this long for its next request. Time a
    // check spends waiting for a registry does not count.
    unsigned requestTimeoutSeconds = 20;
    std::size_t requestMemory = 16384;  // request line and headers must fit in this
    std::size_t bulkMax = 10000;        // names in one bulk request
    // Peers (as platform::canonicalAddress writes them) whose PROXY header or, failing that,
    // last X-Forwarded-For entry names the client; from any other peer both are ignored.
    std::vector<std::string> trustedProxies;
    // Lookups one address may have waiting (LookupEngine::queuedFor); a bulk check that would
    // go over it is refused.
    std::size_t maxQueuedPerClient = 20000;
    // Bytes of request bodies held at once, all connections together, of which one address
    // may hold an eighth (at least two whole bulk bodies); a bulk whose body would go over
    // either is refused (503) before its body is read.
    std::size_t bodyMemory = std::size_t{64} << 20;
    // A bulk stream that has written nothing for this long gets a heartbeat line, so that
    // balancers on the way keep it while its names wait; 0: none.
    unsigned heartbeatSeconds = 10;
};

// The HTTP side of the service (libmicrohttpd, one event-driven thread). A check answered from
// an override or the cache is answered at once; one that needs a registry parks its connection
// until the lookup engine calls back, so nothing waits on a registry but that check. The thread
// runs its own epoll loop around libmicrohttpd's, which also watches the shared-cache reader's
// connection.
class HttpFront {
public:
    // Connections beyond the total limit are still accepted, so that they can be closed at
    // once rather than left waiting unaccepted; this many may be in that state at a time.
    static constexpr unsigned kRefusalRoom = 64;

    HttpFront(CheckServices services, FrontLimits limits);
    ~HttpFront();
    HttpFront(const HttpFront&) = delete;
    HttpFront& operator=(const HttpFront&) = delete;

    // Serves on `listenFd`, a listening socket the front then owns.
    bool start(int listenFd, std::string* error);
    // Accepts no new connections; requests on open ones are still answered.
    void stopAccepting();
    // Waits until no request is being worked on, at most `limit`; false when time ran out.
    bool waitIdle(std::chrono::milliseconds limit);

    struct Request;  // one request's state, from its request line to its end

private:
    friend struct FrontCallbacks;
    void requestBegun();
    void requestEnded();

    // The bytes of request bodies held, against FrontLimits::bodyMemory and against one
    // address's share of it, so that one address cannot take the whole room (any thread).
    bool holdBody(const std::string& client, std::size_t bytes);
    void releaseBody(const std::string& client, std::size_t bytes);
    std::size_t bodyShare() const;

    // A connection from the acceptor, added to the daemon under the address it names.
    void addConnection(const Acceptor::Connection& connection);

    CheckServices m_services;
    FrontLimits m_limits;
    Checker m_checker{m_services};
    BulkSetup m_bulkSetup{m_services, m_checker, m_limits.bulkMax, m_limits.maxQueuedPerClient};
    MHD_Daemon* m_daemon = nullptr;
    int m_listenFd = -1;
    std::mutex m_mutex;
    std::condition_variable m_idle;
    std::size_t m_active = 0;  // requests begun and not yet ended

    Deadlines m_deadlines{{m_limits.connections,
                           std::chrono::seconds(m_limits.requestTimeoutSeconds),
                           std::chrono::seconds(m_limits.heartbeatSeconds)}};
    TurnWorker m_worker;  // reads bulk bodies

    std::unique_ptr<Acceptor> m_acceptor;  // with trusted proxies only

    std::mutex m_bodyMutex;
    std::size_t m_bodyHeld = 0;                                   // under m_bodyMutex
    std::unordered_map<std::string, std::size_t> m_bodyByClient;  // likewise, by address
    FrontLoop m_loop{m_services.sharedReader};                    // last: stops first
};

}  // namespace domainreg::service
