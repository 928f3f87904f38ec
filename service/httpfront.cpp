#include "service/httpfront.h"

#include <microhttpd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <string_view>

#include "core/suffixtable.h"
#include "registry/names.h"
#include "service/checkrequest.h"
#include "service/pages.h"
#include "service/platform.h"
#include "service/webpage.h"

namespace domainreg::service {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kHtml = "text/html; charset=GBK";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kMetricsType = "text/plain; version=0.0.4; charset=utf-8";
// What an unknown answer asks the caller to wait at least before trying again.
constexpr std::chrono::seconds kUnknownRetryAfter{30};

MHD_Result queue(MHD_Connection* connection, unsigned status, const std::string& body,
                 std::string_view type, std::chrono::seconds retryAfter = {}) {
    MHD_Response* response = MHD_create_response_from_buffer(
        body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (!response) {
        return MHD_NO;
    }
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, std::string(type).c_str());
    if (status == MHD_HTTP_METHOD_NOT_ALLOWED) {
        MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    }
    if (retryAfter.count() > 0) {
        MHD_add_response_header(response, MHD_HTTP_HEADER_RETRY_AFTER,
                                std::to_string(retryAfter.count()).c_str());
    }
    const MHD_Result result = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return result;
}

// How often the watchdog looks for connections past their deadline.
constexpr std::chrono::milliseconds kWatchdogTick{250};

std::string clientAddress(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    return platform::peerAddress(info ? info->client_addr : nullptr);
}

std::string utcNow() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(millis));
    return text;
}

}  // namespace

struct HttpFront::Request {
    HttpFront* front = nullptr;
    std::string target;  // as it arrived, before any decoding
    Clock::time_point begun = Clock::now();

    bool headRead = false;
    // A check waiting for the lookup engine.
    bool parked = false;
    std::atomic<bool> answered{false};
    registry::DomainName name;
    std::string suffix;
    registry::LookupResult lookup;
};

// libmicrohttpd's entry points, as static functions with C linkage-compatible signatures.
struct FrontCallbacks {
    static void* begin(void* cls, const char* uri, MHD_Connection*) {
        auto* front = static_cast<HttpFront*>(cls);
        front->requestBegun();
        auto* request = new HttpFront::Request;
        request->front = front;
        request->target = uri ? uri : "";
        return request;
    }

    static void end(void* cls, MHD_Connection* connection, void** context,
                    MHD_RequestTerminationCode) {
        delete static_cast<HttpFront::Request*>(*context);
        *context = nullptr;
        auto* front = static_cast<HttpFront*>(cls);
        front->armDeadline(connection);  // the next request's clock starts now
        front->requestEnded();
    }

    static void connectionEvent(void* cls, MHD_Connection* connection, void**,
                                MHD_ConnectionNotificationCode code) {
        auto* front = static_cast<HttpFront*>(cls);
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            front->watchConnection(connection);
        } else {
            front->forgetConnection(connection);
        }
    }

    // Every answer goes out through here: taking it is the client's part again, so its clock
    // runs from now.
    static MHD_Result reply(HttpFront& front, MHD_Connection* connection, unsigned status,
                            const std::string& body, std::string_view type,
                            std::chrono::seconds retryAfter = {}) {
        front.armDeadline(connection);
        return queue(connection, status, body, type, retryAfter);
    }

    static MHD_Result handle(void* cls, MHD_Connection* connection, const char*, const char* method,
                             const char*, const char*, std::size_t* uploadSize, void** context) {
        auto* front = static_cast<HttpFront*>(cls);
        auto* request = static_cast<HttpFront::Request*>(*context);
        if (!request) {
            return MHD_NO;
        }
        const std::string_view verb = method ? method : "";
        if (verb != MHD_HTTP_METHOD_GET && verb != MHD_HTTP_METHOD_HEAD) {
            // Answered at once; libmicrohttpd then closes the connection rather than read a
            // body it was never meant to receive.
            return reply(*front, connection, MHD_HTTP_METHOD_NOT_ALLOWED,
                         errorPage(ErrorPage::BadMethod), kHtml);
        }
        // The first call comes with the head alone; answering only once the whole request is
        // in keeps the connection open for the next one.
        if (!request->headRead) {
            request->headRead = true;
            return MHD_YES;
        }
        if (*uploadSize != 0) {
            *uploadSize = 0;  // a GET has no use for a body: drop whatever came
            return MHD_YES;
        }
        if (request->parked) {
            return request->answered.load() ? answerLookup(*front, connection, *request) : MHD_YES;
        }
        const ParsedTarget target = parseTarget(request->target);
        switch (target.kind) {
            case TargetKind::Health:
                return reply(*front, connection, MHD_HTTP_OK, "ok\n", kText);
            case TargetKind::Metrics:
                return reply(*front, connection, MHD_HTTP_OK,
                             front->m_services.metrics.render(front->m_services.engine.counters(),
                                                              front->m_services.cache.size()),
                             kMetricsType);
            case TargetKind::NotFound:
                // The page's own paths ("/", its script, its style) are none of the above.
                if (MHD_Response* page = webAssetResponse(request->target)) {
                    front->armDeadline(connection);
                    const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, page);
                    MHD_destroy_response(page);
                    return queued;
                }
                return reply(*front, connection, MHD_HTTP_NOT_FOUND, errorPage(ErrorPage::NotFound),
                             kHtml);
            case TargetKind::BadQuery:
                return reply(*front, connection, MHD_HTTP_BAD_REQUEST,
                             errorPage(ErrorPage::BadQuery), kHtml);
            case TargetKind::Check:
                break;
        }
        return check(*front, connection, *request, target);
    }

    static MHD_Result check(HttpFront& front, MHD_Connection* connection,
                            HttpFront::Request& request, const ParsedTarget& target) {
        request.suffix = std::string(DisplaySuffix(target.row));
        registry::NameResult made = registry::makeDomainName(target.labelUtf8, request.suffix);
        if (!made.ok()) {
            return reply(front, connection, MHD_HTTP_BAD_REQUEST,
                         errorPage(ErrorPage::NotRegistrable), kHtml);
        }
        request.name = std::move(made.domain);
        CheckServices& services = front.m_services;

        if (const auto known = services.overrides.find(request.name.name);
            known != services.overrides.end()) {
            return answer(front, connection, request, known->second, "override", {});
        }
        if (const auto cached = services.cache.find(request.name.name, Clock::now())) {
            services.metrics.countCacheHit();
            return answer(front, connection, request, *cached, "cache", {});
        }

        // Park the connection first, so that the answer can never arrive before it is parked.
        request.parked = true;
        front.holdDeadline(connection);  // the lookup engine bounds this wait
        MHD_suspend_connection(connection);
        services.engine.lookup(
            request.name.name, request.suffix,
            [&services, &request, connection](const registry::LookupResult& result) {
                services.cache.store(request.name.name, result.verdict, Clock::now());
                request.lookup = result;
                request.answered.store(true);
                MHD_resume_connection(connection);
            });
        return MHD_YES;
    }

    static MHD_Result answerLookup(HttpFront& front, MHD_Connection* connection,
                                   HttpFront::Request& request) {
        const registry::LookupResult& result = request.lookup;
        return answer(front, connection, request, result.verdict, result.source,
                      result.verdict == registry::Verdict::Unknown ? result.detail : "",
                      result.retryAfter);
    }

    static MHD_Result answer(HttpFront& front, MHD_Connection* connection,
                             HttpFront::Request& request, registry::Verdict verdict,
                             std::string_view source, const std::string& detail,
                             std::chrono::seconds retryAfter = {}) {
        const auto elapsed = Clock::now() - request.begun;
        front.m_services.metrics.countCheck(verdict, elapsed);
        front.m_services.log.write(logLine(connection, request, verdict, source, detail, elapsed));
        const std::string page = verdictPage(verdict, request.name);
        if (verdict == registry::Verdict::Unknown) {
            return reply(front, connection, MHD_HTTP_SERVICE_UNAVAILABLE, page, kHtml,
                         std::max(retryAfter, kUnknownRetryAfter));
        }
        return reply(front, connection, MHD_HTTP_OK, page, kHtml);
    }

    // One line per check: time, client, name, verdict, source, milliseconds (and for an
    // unknown answer, why).
    static std::string logLine(MHD_Connection* connection, const HttpFront::Request& request,
                               registry::Verdict verdict, std::string_view source,
                               const std::string& detail, Clock::duration elapsed) {
        std::string line = utcNow();
        line += ' ';
        line += clientAddress(connection);
        line += ' ';
        line += request.name.name;
        line += ' ';
        line += registry::verdictName(verdict);
        line += ' ';
        line += source;
        line += ' ';
        line +=
            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
        line += "ms";
        if (!detail.empty()) {
            line += " (" + detail + ")";
        }
        line += '\n';
        return line;
    }
};

HttpFront::HttpFront(CheckServices services, FrontLimits limits)
    : m_services(services), m_limits(limits) {}

HttpFront::~HttpFront() {
    if (m_watchdog.joinable()) {
        {
            std::lock_guard lock(m_watchMutex);
            m_watchStop = true;
        }
        m_watchWake.notify_all();
        m_watchdog.join();
    }
    if (m_daemon) {
        MHD_stop_daemon(m_daemon);
    }
    platform::closeSocket(m_listenFd);
}

bool HttpFront::start(int listenFd, std::string* error) {
    m_listenFd = listenFd;
    const unsigned flags =
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ITC;
    const auto connectionEvents = &FrontCallbacks::connectionEvent;
    const unsigned accepted = m_limits.connections + kRefusalRoom;
    m_daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &FrontCallbacks::handle, this,   //
                                MHD_OPTION_LISTEN_SOCKET, listenFd,                          //
                                MHD_OPTION_URI_LOG_CALLBACK, &FrontCallbacks::begin, this,   //
                                MHD_OPTION_NOTIFY_COMPLETED, &FrontCallbacks::end, this,     //
                                MHD_OPTION_NOTIFY_CONNECTION, connectionEvents, this,        //
                                MHD_OPTION_CONNECTION_LIMIT, accepted,                       //
                                MHD_OPTION_PER_IP_CONNECTION_LIMIT, m_limits.perClient,      //
                                MHD_OPTION_CONNECTION_TIMEOUT, m_limits.idleTimeoutSeconds,  //
                                MHD_OPTION_CONNECTION_MEMORY_LIMIT, m_limits.requestMemory,  //
                                MHD_OPTION_END);
    if (!m_daemon) {
        *error = "the HTTP server could not start";
        return false;
    }
    m_listenFd = -1;  // the daemon closes it when it stops
    m_watchdog = std::thread([this] { watchdog(); });
    return true;
}

void HttpFront::stopAccepting() {
    if (m_daemon) {
        m_listenFd = MHD_quiesce_daemon(m_daemon);  // ours to close from now on
        platform::closeSocket(m_listenFd);
        m_listenFd = -1;
    }
}

bool HttpFront::waitIdle(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    return m_idle.wait_for(lock, limit, [this] { return m_active == 0; });
}

void HttpFront::requestBegun() {
    std::lock_guard lock(m_mutex);
    ++m_active;
}

void HttpFront::requestEnded() {
    std::lock_guard lock(m_mutex);
    if (--m_active == 0) {
        m_idle.notify_all();
    }
}

void HttpFront::watchConnection(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    std::lock_guard lock(m_watchMutex);
    if (m_watched.size() >= m_limits.connections) {
        platform::shutdownSocket(info ? info->connect_fd : -1);  // over the limit: closed at once
        return;
    }
    m_watched[connection] = {info ? info->connect_fd : -1,
                             Clock::now() + std::chrono::seconds(m_limits.requestTimeoutSeconds)};
}

void HttpFront::forgetConnection(MHD_Connection* connection) {
    std::lock_guard lock(m_watchMutex);
    m_watched.erase(connection);
}

void HttpFront::armDeadline(MHD_Connection* connection) {
    std::lock_guard lock(m_watchMutex);
    if (const auto found = m_watched.find(connection); found != m_watched.end()) {
        found->second.deadline =
            Clock::now() + std::chrono::seconds(m_limits.requestTimeoutSeconds);
    }
}

void HttpFront::holdDeadline(MHD_Connection* connection) {
    std::lock_guard lock(m_watchMutex);
    if (const auto found = m_watched.find(connection); found != m_watched.end()) {
        found->second.deadline = Clock::time_point::max();
    }
}

void HttpFront::watchdog() {
    std::unique_lock lock(m_watchMutex);
    while (!m_watchWake.wait_for(lock, kWatchdogTick, [this] { return m_watchStop; })) {
        const auto now = Clock::now();
        for (auto& [connection, watch] : m_watched) {
            if (watch.deadline <= now) {
                // libmicrohttpd sees the end of the stream and closes the connection itself.
                platform::shutdownSocket(watch.fd);
                watch.deadline = Clock::time_point::max();
            }
        }
    }
}

}  // namespace domainreg::service
