/*
 * The constructor builds one response, starts a daemon on a loopback port chosen by the kernel,
 * and passes the response to the handler as its closure argument, so each request queues the same
 * object. If a step fails, the later members keep their defaults and the port stays 0. The
 * destructor releases only what was created.
 */
#include "bench/baremhdserver.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>

namespace domainreg::bench {

namespace {

// The service's limits (service/httpfront.h, FrontLimits).
constexpr unsigned kConnections = 1000;
constexpr unsigned kPerClient = 100;
constexpr unsigned kIdleTimeoutSeconds = 30;
constexpr std::size_t kRequestMemory = 16384;

// Answers on the second call, when the whole request is in, as the service does; the first
// call only marks the request as begun.
MHD_Result handle(void* cls, MHD_Connection* connection, const char*, const char*, const char*,
                  const char*, std::size_t* uploadSize, void** context) {
    // Only its address is used, as a non-null marker shared by all requests, so there is nothing
    // to free when a request ends.
    static int begun;
    if (*context == nullptr) {
        *context = &begun;
        return MHD_YES;
    }
    // Setting the size to 0 tells libmicrohttpd the body data was consumed; the answer waits for
    // the call that brings no more.
    if (*uploadSize != 0) {
        *uploadSize = 0;
        return MHD_YES;
    }
    return MHD_queue_response(connection, MHD_HTTP_OK, static_cast<MHD_Response*>(cls));
}

}  // namespace

BareMhdServer::BareMhdServer(const std::string& page, const std::string& contentType) {
    // The library keeps its own copy, so `page` need not outlive the constructor.
    m_response = MHD_create_response_from_buffer(page.size(), const_cast<char*>(page.data()),
                                                 MHD_RESPMEM_MUST_COPY);
    if (!m_response) {
        return;
    }
    MHD_add_response_header(m_response, MHD_HTTP_HEADER_CONTENT_TYPE, contentType.c_str());
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    const unsigned flags =
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ITC;
    m_daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &handle, m_response,  //
                                MHD_OPTION_SOCK_ADDR, &address,                   //
                                MHD_OPTION_CONNECTION_LIMIT, kConnections,        //
                                MHD_OPTION_PER_IP_CONNECTION_LIMIT, kPerClient,   //
                                MHD_OPTION_CONNECTION_TIMEOUT, kIdleTimeoutSeconds,
                                MHD_OPTION_CONNECTION_MEMORY_LIMIT, kRequestMemory,  //
                                MHD_OPTION_END);
    if (!m_daemon) {
        return;
    }
    // Port 0 was requested above, so the real one must be read back.
    if (const MHD_DaemonInfo* info = MHD_get_daemon_info(m_daemon, MHD_DAEMON_INFO_BIND_PORT)) {
        m_port = info->port;
    }
}

BareMhdServer::~BareMhdServer() {
    if (m_daemon) {
        // Stopping comes first: it ends the polling thread, whose handler uses the response.
        MHD_stop_daemon(m_daemon);
    }
    if (m_response) {
        MHD_destroy_response(m_response);
    }
}

}  // namespace domainreg::bench
