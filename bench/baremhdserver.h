#pragma once

#include <string>

struct MHD_Daemon;
struct MHD_Response;

namespace domainreg::bench {

// The floor for the check service's HTTP side: a libmicrohttpd server on 127.0.0.1 with the
// service's flags and limits (one internal epoll thread, suspend/resume, the same connection,
// per-client, idle and memory limits) that answers every request, once it is wholly in, with
// one prepared 200 page.
class BareMhdServer {
public:
    // `page` and `contentType` are what every request gets. port() is 0 if the server could not
    // start.
    BareMhdServer(const std::string& page, const std::string& contentType);
    ~BareMhdServer();
    BareMhdServer(const BareMhdServer&) = delete;
    BareMhdServer& operator=(const BareMhdServer&) = delete;

    int port() const { return m_port; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(m_port); }

private:
    MHD_Response* m_response = nullptr;
    MHD_Daemon* m_daemon = nullptr;
    int m_port = 0;
};

}  // namespace domainreg::bench
