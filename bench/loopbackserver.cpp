#include "bench/loopbackserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "tests/support/rawserver.h"

namespace domainreg::bench {

namespace {

constexpr int kPollMs = 50;              // how often the loop looks at the stop flag
constexpr int kSendTimeoutSeconds = 10;  // bounds a write to a client that stopped reading
constexpr std::size_t kMaxRequestBytes = 65536;

struct Connection {
    int fd;
    std::string pending;  // request bytes not yet answered
};

// send() may accept only part of the data, so the loop advances until nothing is left. A client
// that has gone gives an error here rather than SIGPIPE, and a write that times out also returns
// false.
bool sendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent <= 0) {
            return false;
        }
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

}  // namespace

LoopbackServer::LoopbackServer(ReplySpec reply) : m_reply(std::move(reply)) {
    if (m_reply.block.empty() && m_reply.bodySize > 0) {
        throw std::invalid_argument("a body needs a block to repeat");
    }
    m_head = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
             std::to_string(m_reply.bodySize) + "\r\n" +
             (m_reply.closeAfter ? "Connection: close\r\n" : "") + "\r\n";
    // A small reply goes out whole in one write, as a real server's would.
    m_streamed = m_reply.bodySize > m_reply.block.size();
    if (!m_streamed) {
        m_head.append(m_reply.block, 0, static_cast<std::size_t>(m_reply.bodySize));
    }

    const auto listener = testing_support::listenOnLoopback(0, 128);
    m_listenFd = listener.fd;
    m_port = listener.port;
    m_thread = std::thread([this] { loop(); });
}

LoopbackServer::~LoopbackServer() {
    m_stopping = true;
    m_thread.join();
    ::close(m_listenFd);
}

bool LoopbackServer::answer(int fd) const {
    if (!sendAll(fd, m_head.data(), m_head.size())) {
        return false;
    }
    // Each pass sends a full block or what remains: 150000 bytes from a 65536-byte block go out as
    // 65536, 65536 and 18928. A stop in between leaves the body short of its Content-Length, and
    // the false returned below closes that connection.
    for (std::uint64_t left = m_streamed ? m_reply.bodySize : 0; left > 0 && !m_stopping;) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(left, m_reply.block.size()));
        if (!sendAll(fd, m_reply.block.data(), n)) {
            return false;
        }
        left -= n;
    }
    return !m_reply.closeAfter && !m_stopping;
}

void LoopbackServer::loop() {
    std::vector<Connection> connections;
    std::vector<pollfd> fds;
    char buffer[8192];
    while (!m_stopping) {
        // Slot 0 is the listening socket and connection i has slot i + 1; the list is rebuilt on
        // each pass because connections come and go.
        fds.assign(1, pollfd{m_listenFd, POLLIN, 0});
        for (const Connection& c : connections) {
            fds.push_back({c.fd, POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), kPollMs) <= 0) {
            continue;
        }
        // Serve the connections first; accepting may grow the list.
        for (std::size_t i = connections.size(); i-- > 0;) {
            if (fds[i + 1].revents == 0) {
                continue;
            }
            Connection& c = connections[i];
            const ssize_t got = ::recv(c.fd, buffer, sizeof buffer, 0);
            bool keep = got > 0;
            if (keep) {
                c.pending.append(buffer, static_cast<std::size_t>(got));
            }
            // One read may complete several pipelined requests, each answered in turn; an
            // unfinished header stays in pending for the next read.
            for (std::size_t end;
                 keep && (end = c.pending.find("\r\n\r\n")) != std::string::npos;) {
                c.pending.erase(0, end + 4);
                keep = answer(c.fd);
            }
            if (!keep || c.pending.size() > kMaxRequestBytes) {
                ::close(c.fd);
                connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
        if (fds[0].revents != 0) {
            const int fd = ::accept(m_listenFd, nullptr, nullptr);
            if (fd >= 0) {
                int one = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                // Without this limit a client that stops reading would block the only thread, and
                // with it the destructor's join.
                const timeval limit{kSendTimeoutSeconds, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
                connections.push_back({fd, {}});
            }
        }
    }
    for (const Connection& c : connections) {
        ::close(c.fd);
    }
}

}  // namespace domainreg::bench
