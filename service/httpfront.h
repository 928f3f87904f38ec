#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>

#include "registry/cache.h"
#include "registry/lookupengine.h"
#include "registry/overrides.h"
#include "service/metrics.h"

struct MHD_Daemon;

namespace domainreg::service {

// What a check needs besides the request.
struct CheckServices {
    registry::AnswerCache& cache;
    registry::LookupEngine& engine;
    const registry::Overrides& overrides;
    Metrics& metrics;
};

struct FrontLimits {
    unsigned connections = 1000;        // open at once, all clients together
    unsigned perClient = 100;           // open at once from one address
    unsigned idleTimeoutSeconds = 30;   // a connection with nothing to do is closed after this
    std::size_t requestMemory = 16384;  // request line and headers must fit in this
};

// The HTTP side of the service (libmicrohttpd, one event-driven thread). A check answered from
// an override or the cache is answered at once; one that needs a registry parks its connection
// until the lookup engine calls back, so nothing waits on a registry but that check.
class HttpFront {
public:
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

    CheckServices m_services;
    FrontLimits m_limits;
    MHD_Daemon* m_daemon = nullptr;
    int m_listenFd = -1;
    std::mutex m_mutex;
    std::condition_variable m_idle;
    std::size_t m_active = 0;  // requests begun and not yet ended
};

}  // namespace domainreg::service
