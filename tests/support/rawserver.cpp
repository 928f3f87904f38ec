#include "tests/support/rawserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace testing_support {

namespace {

constexpr int kPollMs = 20;

}  // namespace

RawServer::RawServer() {
    m_listenFd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(m_listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(m_listenFd, 64) != 0) {
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    socklen_t len = sizeof addr;
    ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    m_acceptThread = std::thread([this] { acceptLoop(); });
}

RawServer::~RawServer() {
    stop();
}

void RawServer::stop() {
    if (m_stopping.exchange(true)) {
        return;
    }
    m_acceptThread.join();
    for (Worker& worker : m_workers) {
        worker.thread.join();
    }
    ::close(m_listenFd);
}

void RawServer::enqueue(Script script) {
    std::lock_guard lock(m_mutex);
    m_scripts.push_back(std::move(script));
}

std::vector<RecordedRequest> RawServer::requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

void RawServer::forgetRequests() {
    std::lock_guard lock(m_mutex);
    m_requests.clear();
    m_requests.shrink_to_fit();
}

void RawServer::acceptLoop() {
    while (!m_stopping) {
        pollfd pfd{m_listenFd, POLLIN, 0};
        if (::poll(&pfd, 1, kPollMs) <= 0) {
            continue;
        }
        const int fd = ::accept(m_listenFd, nullptr, nullptr);
        if (fd < 0) {
            continue;
        }
        const int connection = m_connections++;
        ++m_open;
        reapFinishedWorkers();
        auto finished = std::make_shared<std::atomic<bool>>(false);
        std::thread thread([this, fd, connection, finished] {
            serve(fd, connection);
            *finished = true;
        });
        m_workers.push_back({std::move(thread), std::move(finished)});
    }
}

// Only the accept thread and stop() touch m_workers, and stop() joins the accept thread first.
void RawServer::reapFinishedWorkers() {
    std::erase_if(m_workers, [](Worker& worker) {
        if (!*worker.finished) {
            return false;
        }
        worker.thread.join();
        return true;
    });
}

void RawServer::serve(int fd, int connection) {
    std::string buffer;
    bool alive = true;
    while (alive && !m_stopping) {
        const std::size_t end = buffer.find("\r\n\r\n");
        if (end != std::string::npos) {
            Script script;
            bool haveScript = false;
            {
                std::lock_guard lock(m_mutex);
                m_requests.push_back({connection, buffer.substr(0, end + 4)});
                if (!m_scripts.empty()) {
                    script = std::move(m_scripts.front());
                    m_scripts.pop_front();
                    haveScript = true;
                }
            }
            buffer.erase(0, end + 4);
            alive = haveScript && run(fd, script);
            continue;
        }
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, kPollMs) <= 0) {
            continue;
        }
        char chunk[4096];
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0) {
            alive = false;
        } else {
            buffer.append(chunk, static_cast<std::size_t>(got));
        }
    }
    ::close(fd);
    --m_open;
}

bool RawServer::run(int fd, const Script& script) {
    for (const Step& step : script) {
        switch (step.kind) {
            case Step::Kind::Send:
                for (std::size_t i = 0; i < step.repeat && !m_stopping; ++i) {
                    std::size_t sent = 0;
                    while (sent < step.bytes.size()) {
                        const ssize_t n = ::send(fd, step.bytes.data() + sent,
                                                 step.bytes.size() - sent, MSG_NOSIGNAL);
                        if (n <= 0) {
                            return false;
                        }
                        sent += static_cast<std::size_t>(n);
                    }
                }
                break;
            case Step::Kind::Pause: {
                const auto until =
                    std::chrono::steady_clock::now() + std::chrono::milliseconds(step.ms);
                while (!m_stopping && std::chrono::steady_clock::now() < until) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                break;
            }
            case Step::Kind::Close:
                ::shutdown(fd, SHUT_WR);
                return false;
            case Step::Kind::Reset: {
                linger hard{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
                return false;
            }
            case Step::Kind::Hang:
                while (!m_stopping) {
                    pollfd pfd{fd, POLLIN, 0};
                    if (::poll(&pfd, 1, kPollMs) > 0) {
                        char sink[4096];
                        if (::recv(fd, sink, sizeof sink, 0) <= 0) {
                            return false;
                        }
                    }
                }
                return false;
        }
    }
    return true;
}

std::string okReply(const std::string& body, const std::string& extraHeaders) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           extraHeaders + "\r\n" + body;
}

}  // namespace testing_support
