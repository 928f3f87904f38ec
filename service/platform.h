#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;

// The daemon's operating-system calls (Linux): its listening socket, peer addresses, signals.
namespace domainreg::service::platform {

struct ListenSocket {
    int fd = -1;
    std::string address;     // "127.0.0.1:8341" or "[::1]:8341", as bound
    bool activated = false;  // handed over by systemd socket activation
};

// The socket systemd passed (LISTEN_PID is this process and LISTEN_FDS >= 1), else a new TCP
// socket bound to `address` ("IPv4:PORT" or "[IPv6]:PORT"; port 0 picks a free one) and
// listening. nullopt with `error` set on failure.
std::optional<ListenSocket> openListenSocket(std::string_view address, std::string* error);

void closeSocket(int fd);
// Ends both directions of a connected socket without closing its descriptor, so that its
// owner sees the end of the stream and closes it.
void shutdownSocket(int fd);

// Raises this process's limit on open descriptors to the most it may have and returns the
// limit then in force (0 when it cannot be read).
unsigned long raiseOpenFileLimit();

// Whether the peer of a connected socket has closed it (or shut down its sending side), without
// reading from it.
bool peerClosed(int fd);

// Hands the heap's free memory back to the system, after a large transient use (a bulk body).
void releaseFreeMemory();
// Makes every allocation of `bytes` or more a mapping of its own, handed back to the system the
// moment it is freed, instead of heap the allocator keeps (request bodies).
void mapLargeBlocks(std::size_t bytes);

// "address" of an IPv4 or IPv6 peer; "-" for anything else.
std::string peerAddress(const sockaddr* peer);
// An IPv4 or IPv6 address (the latter with or without brackets) written as peerAddress writes
// it; nullopt for anything else.
std::optional<std::string> canonicalAddress(std::string_view text);

// An epoll set with a wake-up any thread may ring: the HTTP front's event loop.
class Poller {
public:
    struct Event {
        int fd = -1;
        bool readable = false;  // also set on an error or hang-up, for the reader to see
        bool writable = false;
        bool hungUp = false;  // the peer closed or shut down its side, or the socket failed
    };

    Poller();
    ~Poller();
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    bool ok() const { return m_epollFd >= 0 && m_wakeFd >= 0; }
    // Watches `fd` for reading, and for writing too when `write`; again: changes what is watched.
    bool watch(int fd, bool write);
    void unwatch(int fd);
    // Watches `fd` only for its peer's going away (not for bytes to read).
    bool watchHangUp(int fd);
    // Watches `fd` for bytes and hang-up, edge-triggered: told again only when more bytes
    // come, for a reader that peeks and leaves them where they are.
    bool watchEdge(int fd);
    // Waits at most `timeoutMs` (-1: no limit) for events on the descriptors watched, or a
    // wake-up; returns how many events were written to `out` (wake-ups are not among them).
    int wait(Event* out, int capacity, int timeoutMs);
    // Any thread: ends the current or next wait.
    void wake();

private:
    int m_epollFd = -1;
    int m_wakeFd = -1;
};

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread and every thread it starts
// afterwards, so that only waitForStopSignal sees them, and ignores SIGPIPE.
void blockStopSignals();
// Waits for SIGTERM, SIGINT or SIGHUP (the terminal that ran it closed) and returns its number.
int waitForStopSignal();

}  // namespace domainreg::service::platform
