#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "registry/cache.h"
#include "registry/lookupengine.h"
#include "registry/overrides.h"
#include "registry/sharedlookup.h"
#include "registry/sharedreader.h"
#include "service/acceptor.h"
#include "service/apirequest.h"
#include "service/bulkstream.h"
#include "service/checker.h"
#include "service/logwriter.h"
#include "service/metrics.h"
#include "service/platform.h"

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
    // Bytes of request bodies held at once, all connections together; a bulk whose body would
    // go over it is refused (503) before its body is read.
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

    // The request deadline of each open connection, enforced by a watchdog thread that shuts
    // down the socket of a connection past it (libmicrohttpd then closes it). A connection
    // leaves the table before libmicrohttpd closes its socket, so the watchdog never touches
    // a descriptor that was reused.
    // A bulk stream's deadline moves on each time its client takes more of it, and is held
    // while the stream waits for answers.
    struct Watch {
        int fd = -1;
        std::chrono::steady_clock::time_point deadline;  // max(): waiting for a registry
        std::weak_ptr<BulkStream> stream;                // a bulk's, once its answer starts
    };
    // True when the connection's address is the one a trusted peer's PROXY header named.
    bool watchConnection(MHD_Connection* connection);
    void forgetConnection(MHD_Connection* connection);
    void armDeadline(MHD_Connection* connection);
    void holdDeadline(MHD_Connection* connection);
    // A stream the watchdog gives a heartbeat line when it has been quiet too long.
    void keepAlive(MHD_Connection* connection, const std::shared_ptr<BulkStream>& stream);
    void watchdog();

    // Work too long for the server's thread (reading a bulk body) runs on one worker thread,
    // in turns between clients: a job is taken a step at a time (until it returns false), and
    // each client's jobs one after the other, a step of one client's then of the next's.
    void post(const std::string& client, std::function<bool()> job);

    // The server's thread: its loop, work other threads hand it, and waking it.
    void serve();
    void runOnLoop(std::function<void()> job);
    void runPosted();
    // Resumes a parked connection from any thread.
    void resume(MHD_Connection* connection);
    // Watches the shared-cache reader's socket as it currently asks.
    void watchReader();

    // The bytes of request bodies held, against FrontLimits::bodyMemory (any thread).
    bool holdBody(std::size_t bytes);
    void releaseBody(std::size_t bytes);

    // A bulk stream's socket, watched while the stream is open for its client's going away,
    // which cancels its names at once however long they wait. Loop thread only.
    void watchStream(const std::shared_ptr<BulkStream>& stream);
    void forgetStream(int fd);
    void streamHungUp(int fd);

    // A connection from the acceptor, added to the daemon under the address it names.
    void addConnection(const Acceptor::Connection& connection);
    void work();

    CheckServices m_services;
    FrontLimits m_limits;
    Checker m_checker{m_services};
    BulkSetup m_bulkSetup{m_services, m_checker, m_limits.bulkMax, m_limits.maxQueuedPerClient};
    MHD_Daemon* m_daemon = nullptr;
    int m_listenFd = -1;
    std::mutex m_mutex;
    std::condition_variable m_idle;
    std::size_t m_active = 0;  // requests begun and not yet ended

    std::mutex m_watchMutex;
    std::condition_variable m_watchWake;
    bool m_watchStop = false;
    std::unordered_map<MHD_Connection*, Watch> m_watched;
    // Descriptors handed to the daemon with an address from a PROXY header, until it starts
    // them.
    std::unordered_set<int> m_namedByHeader;
    std::thread m_watchdog;

    std::mutex m_jobsMutex;
    std::condition_variable m_jobsWake;
    std::unordered_map<std::string, std::deque<std::function<bool()>>> m_jobs;  // by client
    std::deque<std::string> m_jobTurns;          // the clients with jobs, in turn
    const std::string* m_jobsServing = nullptr;  // whose step runs now (out of m_jobTurns)
    bool m_jobsStop = false;
    std::thread m_worker;

    std::unique_ptr<Acceptor> m_acceptor;  // with trusted proxies only

    platform::Poller m_poller;
    std::atomic<bool> m_loopStop{false};
    std::mutex m_postedMutex;
    std::vector<std::function<void()>> m_posted;
    int m_daemonFd = -1;                               // libmicrohttpd's epoll set
    registry::SharedReader::Interest m_readerWatched;  // what the poller watches of the reader
    std::unordered_map<int, std::weak_ptr<BulkStream>> m_streamSockets;
    std::atomic<std::size_t> m_bodyHeld{0};
    std::thread m_loop;
};

}  // namespace domainreg::service
