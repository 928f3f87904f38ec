#pragma once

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

// "address" of an IPv4 or IPv6 peer; "-" for anything else.
std::string peerAddress(const sockaddr* peer);
// An IPv4 or IPv6 address (the latter with or without brackets) written as peerAddress writes
// it; nullopt for anything else.
std::optional<std::string> canonicalAddress(std::string_view text);

// Blocks SIGTERM and SIGINT in the calling thread and every thread it starts afterwards, so
// that only waitForStopSignal sees them, and ignores SIGPIPE.
void blockStopSignals();
// Waits for SIGTERM or SIGINT and returns its number.
int waitForStopSignal();

}  // namespace domainreg::service::platform
