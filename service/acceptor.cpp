#include "service/acceptor.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "service/platform.h"
#include "service/proxyheader.h"

namespace domainreg::service {

namespace {

constexpr int kAcceptBatch = 64;          // accepted in one go before others get a turn
constexpr int kOutOfDescriptorsMs = 100;  // accepting pauses this long when none are left

long long nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The address a header named, as a socket address.
socklen_t clientAddress(const ProxyHeader& header, sockaddr_storage* out) {
    *out = {};
    if (header.ipv6) {
        auto* address = reinterpret_cast<sockaddr_in6*>(out);
        address->sin6_family = AF_INET6;
        address->sin6_port = htons(header.port);
        std::memcpy(&address->sin6_addr, header.address.data(), 16);
        return sizeof(sockaddr_in6);
    }
    auto* address = reinterpret_cast<sockaddr_in*>(out);
    address->sin_family = AF_INET;
    address->sin_port = htons(header.port);
    std::memcpy(&address->sin_addr, header.address.data(), 4);
    return sizeof(sockaddr_in);
}

}  // namespace

Acceptor::Acceptor(FrontLoop& loop, std::vector<std::string> trusted, Handover handover)
    : m_loop(loop), m_trusted(std::move(trusted)), m_handover(std::move(handover)) {}

Acceptor::~Acceptor() {
    stop();
}

bool Acceptor::start(int listenFd, std::string* error) {
    m_listenFd = listenFd;
    // Accepted until none is left, which a blocking socket would wait out.
    const int flags = fcntl(m_listenFd, F_GETFL);
    if (flags < 0 || fcntl(m_listenFd, F_SETFL, flags | O_NONBLOCK) != 0) {
        *error = std::string("cannot watch the listening socket: ") + std::strerror(errno);
        closeAll();
        return false;
    }
    listenFor(true);
    if (!m_listening) {
        *error = std::string("cannot watch the listening socket: ") + std::strerror(errno);
        closeAll();
        return false;
    }
    m_loop.addTimer(
        [this]() -> std::optional<FrontLoop::Clock::time_point> {
            const auto due = dueMs();
            if (!due) {
                return std::nullopt;
            }
            return FrontLoop::Clock::time_point(std::chrono::milliseconds(*due));
        },
        [this](FrontLoop::Clock::time_point) {
            expire();
            if (m_pausedUntilMs != 0 && m_pausedUntilMs <= nowMs()) {
                m_pausedUntilMs = 0;
                listenFor(true);
            }
        });
    return true;
}

void Acceptor::stop() {
    m_loop.runOnLoopAndWait([this] { closeAll(); });
}

void Acceptor::closeAll() {
    listenFor(false);
    for (const auto& [fd, awaited] : m_awaited) {
        m_loop.unwatch(fd);
        platform::closeSocket(fd);
    }
    m_awaited.clear();
    m_due.clear();
    m_pausedUntilMs = 0;
    platform::closeSocket(m_listenFd);
    m_listenFd = -1;
}

std::optional<long long> Acceptor::dueMs() {
    std::optional<long long> due;
    if (m_pausedUntilMs != 0) {
        due = m_pausedUntilMs;
    }
    if (const Due* oldest = oldestDue()) {
        due = due ? std::min(*due, oldest->deadlineMs) : oldest->deadlineMs;
    }
    return due;
}

void Acceptor::listenFor(bool accepting) {
    if (accepting == m_listening || m_listenFd < 0) {
        return;
    }
    if (!accepting) {
        m_loop.unwatch(m_listenFd);
        m_listening = false;
        return;
    }
    m_listening = m_loop.watch(m_listenFd, FrontLoop::Watch::Read,
                               [this](const FrontLoop::Event&) { acceptSome(); });
}

void Acceptor::acceptSome() {
    for (int i = 0; i < kAcceptBatch; ++i) {
        Awaited awaited;
        awaited.peerLength = sizeof awaited.peer;
        const int fd = accept4(m_listenFd, reinterpret_cast<sockaddr*>(&awaited.peer),
                               &awaited.peerLength, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                m_pausedUntilMs = nowMs() + kOutOfDescriptorsMs;
                listenFor(false);  // until the pause is out
            }
            return;  // none waiting (or one that gave up before it was taken)
        }
        const auto* peer = reinterpret_cast<const sockaddr*>(&awaited.peer);
        if (std::find(m_trusted.begin(), m_trusted.end(), platform::peerAddress(peer)) ==
            m_trusted.end()) {
            hand(fd, peer, awaited.peerLength, false);  // its bytes are HTTP, as they are
            continue;
        }
        // Told again only when more bytes come, since peeking leaves them.
        if (!m_loop.watch(fd, FrontLoop::Watch::Peek, [this, fd](const FrontLoop::Event& event) {
                examine(fd, event.hungUp);
            })) {
            platform::closeSocket(fd);
            continue;
        }
        if (m_awaited.size() >= kMaxAwaited) {
            if (const Due* oldest = oldestDue()) {
                giveUp(oldest->fd);
            }
        }
        awaited.deadlineMs = nowMs() + kHeaderWaitMs;
        awaited.serial = ++m_serial;
        m_awaited[fd] = awaited;
        m_due.push_back({awaited.deadlineMs, fd, awaited.serial});
    }
}

// Peeks at a trusted peer's first bytes; takes them off only once they are a whole header,
// so that a connection without one reaches HTTP with nothing missing.
void Acceptor::examine(int fd, bool hungUp) {
    const auto found = m_awaited.find(fd);
    if (found == m_awaited.end()) {
        return;
    }
    char bytes[std::max(kProxyTextMax, kProxyBinaryMax)];
    const ssize_t got = recv(fd, bytes, sizeof bytes, MSG_PEEK);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
        return;
    }
    if (got <= 0) {
        drop(fd);
        return;
    }
    const ProxyHeader header = parseProxyHeader({bytes, std::size_t(got)});
    const auto* peer = reinterpret_cast<const sockaddr*>(&found->second.peer);
    const socklen_t peerLength = found->second.peerLength;
    switch (header.kind) {
        case ProxyHeader::Kind::Incomplete:
            found->second.sentSome = true;
            if (hungUp) {
                drop(fd);
            }
            return;
        case ProxyHeader::Kind::NotProxy:
            hand(fd, peer, peerLength, false);
            return;
        case ProxyHeader::Kind::Invalid:
            drop(fd);
            return;
        case ProxyHeader::Kind::Local:
        case ProxyHeader::Kind::Client:
            break;
    }
    if (recv(fd, bytes, header.length, 0) != ssize_t(header.length)) {
        drop(fd);
        return;
    }
    if (header.kind == ProxyHeader::Kind::Local) {
        hand(fd, peer, peerLength, false);  // the balancer for itself: its own address
        return;
    }
    sockaddr_storage client;
    const socklen_t clientLength = clientAddress(header, &client);
    hand(fd, reinterpret_cast<const sockaddr*>(&client), clientLength, true);
}

// A trusted peer silent all along is served as it is; one that began a header and did not
// finish it is closed.
void Acceptor::expire() {
    const long long now = nowMs();
    for (const Due* due = oldestDue(); due && due->deadlineMs <= now; due = oldestDue()) {
        giveUp(due->fd);
    }
}

const Acceptor::Due* Acceptor::oldestDue() {
    while (!m_due.empty()) {
        const Due& due = m_due.front();
        const auto found = m_awaited.find(due.fd);
        if (found != m_awaited.end() && found->second.serial == due.serial) {
            return &due;
        }
        m_due.pop_front();
    }
    return nullptr;
}

void Acceptor::giveUp(int fd) {
    const Awaited& awaited = m_awaited[fd];
    if (awaited.sentSome) {
        drop(fd);
    } else {
        hand(fd, reinterpret_cast<const sockaddr*>(&awaited.peer), awaited.peerLength, false);
    }
}

void Acceptor::drop(int fd) {
    if (m_awaited.erase(fd) != 0) {
        m_loop.unwatch(fd);
    }
    platform::closeSocket(fd);
}

// `client` may point into the awaited connection's entry, which goes.
void Acceptor::hand(int fd, const sockaddr* client, socklen_t length, bool fromHeader) {
    sockaddr_storage address{};
    std::memcpy(&address, client, std::min<std::size_t>(length, sizeof address));
    // Out of the loop's sight before the receiver may close it and the number is reused.
    if (m_awaited.erase(fd) != 0) {
        m_loop.unwatch(fd);
    }
    m_handover({fd, reinterpret_cast<const sockaddr*>(&address), length, fromHeader});
}

}  // namespace domainreg::service
