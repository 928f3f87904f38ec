#include "service/platform.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace domainreg::service::platform {

namespace {

constexpr int kFirstActivatedFd = 3;  // SD_LISTEN_FDS_START
// Connections that may queue before being accepted; the kernel may cap this lower.
constexpr int kBacklog = 1024;

// Asking the kernel gives the real port when 0 was configured. IPv6 hosts get brackets to keep
// their colons apart from the port's, and other families, such as a Unix socket, give "-".
std::string boundAddress(int fd) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        return "-";
    }
    const auto* peer = reinterpret_cast<const sockaddr*>(&address);
    const std::string host = peerAddress(peer);
    if (address.ss_family == AF_INET6) {
        return "[" + host +
               "]:" + std::to_string(ntohs(reinterpret_cast<const sockaddr_in6*>(peer)->sin6_port));
    }
    if (address.ss_family == AF_INET) {
        return host + ":" +
               std::to_string(ntohs(reinterpret_cast<const sockaddr_in*>(peer)->sin_port));
    }
    return "-";
}

// Uses only the first descriptor, even when LISTEN_FDS is larger. The pid check ignores variables
// inherited from a process they were meant for; text that is no number parses as 0 and fails the
// tests.
std::optional<ListenSocket> activatedSocket() {
    const char* pid = std::getenv("LISTEN_PID");
    const char* fds = std::getenv("LISTEN_FDS");
    if (!pid || !fds || std::strtol(pid, nullptr, 10) != getpid() ||
        std::strtol(fds, nullptr, 10) < 1) {
        return std::nullopt;
    }
    // Removed so that child processes do not inherit them. Changing the environment is not
    // thread-safe, so this belongs to startup.
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    return ListenSocket{kFirstActivatedFd, boundAddress(kFirstActivatedFd), true};
}

}  // namespace

std::optional<ListenSocket> openListenSocket(std::string_view address, std::string* error) {
    // An activated socket wins, and `address` is then not even parsed.
    if (auto activated = activatedSocket()) {
        return activated;
    }
    // The last colon separates the port, so "[::1]:8341" splits into "[::1]" and "8341"; the
    // brackets go next because getaddrinfo does not take them.
    const std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos || colon + 1 == address.size()) {
        *error = "listen address must be ADDR:PORT";
        return std::nullopt;
    }
    std::string host(address.substr(0, colon));
    const std::string port(address.substr(colon + 1));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // Numeric only: startup never waits for a name lookup, and a host name is an error.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    addrinfo* found = nullptr;
    if (const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
        *error = "bad listen address " + std::string(address) + ": " + gai_strerror(rc);
        return std::nullopt;
    }
    const int fd = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, 0);
    const int on = 1;
    // The chain stops at the first failure, leaving its errno. SO_REUSEADDR must precede bind; it
    // lets a restarted daemon bind while old connections are in TIME_WAIT.
    const bool ok = fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
                    bind(fd, found->ai_addr, found->ai_addrlen) == 0 && listen(fd, kBacklog) == 0;
    // Saved at once, since the cleanup and string building below may change errno.
    const int savedErrno = errno;
    freeaddrinfo(found);
    if (!ok) {
        *error = "cannot listen on " + std::string(address) + ": " + std::strerror(savedErrno);
        if (fd >= 0) {
            close(fd);
        }
        return std::nullopt;
    }
    return ListenSocket{fd, boundAddress(fd), false};
}

void closeSocket(int fd) {
    if (fd >= 0) {
        close(fd);
    }
}

void shutdownSocket(int fd) {
    if (fd >= 0) {
        shutdown(fd, SHUT_RDWR);
    }
}

unsigned long raiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 0;
    }
    // Raising the soft limit up to the hard one needs no privilege. If it is refused, the old
    // limit is returned.
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
        }
    }
    return limit.rlim_cur == RLIM_INFINITY ? static_cast<unsigned long>(-1)
                                           : static_cast<unsigned long>(limit.rlim_cur);
}

bool peerClosed(int fd) {
    // The zero timeout makes this return at once. POLLRDHUP shows the peer's end of stream even
    // while unread data is queued; POLLHUP and POLLERR are reported without being asked for.
    pollfd watched{fd, POLLRDHUP, 0};
    return fd >= 0 && ::poll(&watched, 1, 0) == 1 &&
           (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void releaseFreeMemory() {
    malloc_trim(0);
}

void mapLargeBlocks(std::size_t bytes) {
    // A threshold set by hand also stops glibc from raising it after each large free, which
    // would otherwise move the next large blocks into the heap it keeps.
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes));
}

std::string peerAddress(const sockaddr* peer) {
    // Large enough for either family; "-" remains when no branch applies, a null peer included.
    char text[INET6_ADDRSTRLEN] = "-";
    if (peer && peer->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(peer)->sin_addr, text,
                  sizeof text);
    } else if (peer && peer->sa_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(peer)->sin6_addr, text,
                  sizeof text);
    }
    return text;
}

// Parsing to bytes and printing again gives equal addresses one spelling: "[0:0:0:0:0:0:0:1]"
// becomes "::1".
std::optional<std::string> canonicalAddress(std::string_view text) {
    if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
        text = text.substr(1, text.size() - 2);
    }
    if (text.size() >= INET6_ADDRSTRLEN) {
        return std::nullopt;
    }
    // inet_pton needs a terminated string, which a string_view does not promise.
    const std::string address(text);
    in6_addr bytes{};
    char out[INET6_ADDRSTRLEN] = "";
    for (const int family : {AF_INET, AF_INET6}) {
        if (inet_pton(family, address.c_str(), &bytes) == 1 &&
            inet_ntop(family, &bytes, out, sizeof out)) {
            return std::string(out);
        }
    }
    return std::nullopt;
}

namespace {

sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

void blockStopSignals() {
    const sigset_t set = stopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

int waitForStopSignal() {
    const sigset_t set = stopSignals();
    int received = 0;
    while (sigwait(&set, &received) != 0) {
    }
    return received;
}

Poller::Poller()
    : m_epollFd(epoll_create1(EPOLL_CLOEXEC)), m_wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.fd = m_wakeFd;
    // If the wake-up cannot be registered, its descriptor is dropped so that ok() turns false; the
    // destructor skips the -1.
    if (ok() && epoll_ctl(m_epollFd, EPOLL_CTL_ADD, m_wakeFd, &wake) != 0) {
        closeSocket(m_wakeFd);
        m_wakeFd = -1;
    }
}

Poller::~Poller() {
    closeSocket(m_epollFd);
    closeSocket(m_wakeFd);
}

bool Poller::watch(int fd, bool write) {
    epoll_event event{};
    event.events = EPOLLIN | (write ? EPOLLOUT : 0u);
    event.data.fd = fd;
    // Tries to modify first and adds only when epoll does not know the descriptor, so callers need
    // not track which case applies.
    if (epoll_ctl(m_epollFd, EPOLL_CTL_MOD, fd, &event) == 0) {
        return true;
    }
    return errno == ENOENT && epoll_ctl(m_epollFd, EPOLL_CTL_ADD, fd, &event) == 0;
}

bool Poller::watchHangUp(int fd) {
    epoll_event event{};
    event.events = EPOLLRDHUP;  // EPOLLHUP and EPOLLERR come unasked
    event.data.fd = fd;
    return epoll_ctl(m_epollFd, EPOLL_CTL_ADD, fd, &event) == 0 ||
           (errno == EEXIST && epoll_ctl(m_epollFd, EPOLL_CTL_MOD, fd, &event) == 0);
}

bool Poller::watchEdge(int fd) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    event.data.fd = fd;
    return epoll_ctl(m_epollFd, EPOLL_CTL_ADD, fd, &event) == 0 ||
           (errno == EEXIST && epoll_ctl(m_epollFd, EPOLL_CTL_MOD, fd, &event) == 0);
}

void Poller::unwatch(int fd) {
    epoll_ctl(m_epollFd, EPOLL_CTL_DEL, fd, nullptr);  // gone already when it was closed
}

int Poller::wait(Event* out, int capacity, int timeoutMs) {
    constexpr int kMost = 16;
    epoll_event events[kMost];
    const int ready = epoll_wait(m_epollFd, events, std::min(capacity, kMost), timeoutMs);
    int count = 0;
    for (int i = 0; i < ready; ++i) {
        if (events[i].data.fd == m_wakeFd) {
            std::uint64_t rings = 0;
            [[maybe_unused]] const auto got = read(m_wakeFd, &rings, sizeof rings);
            continue;
        }
        out[count++] = {events[i].data.fd,
                        (events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0,
                        (events[i].events & EPOLLOUT) != 0,
                        (events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0};
    }
    return count;
}

void Poller::wake() {
    // An eventfd takes 8-byte writes. The value stays until wait reads it, so a wake that comes
    // between two waits is not lost.
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto put = ::write(m_wakeFd, &one, sizeof one);
}

}  // namespace domainreg::service::platform
