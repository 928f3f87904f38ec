#pragma once

#include <sys/socket.h>
#include <functional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

// Accepting the front's connections itself, for when trusted balancers put a PROXY header
// before their connections: a trusted peer's header is read on this thread within a short
// bound (never on the HTTP thread), and the connection is handed over with the client's
// address it names. Other peers are handed over at once, their bytes untouched.
namespace domainreg::service {

class Acceptor {
public:
    // A connection ready for HTTP: the descriptor (the receiver's from now on) and the address
    // it is to be known by.
    struct Connection {
        int fd = -1;
        const sockaddr* client = nullptr;
        socklen_t clientLength = 0;
        bool fromHeader = false;  // the address is the one a trusted peer's header named
    };
    using Handover = std::function<void(const Connection&)>;

    // Time a trusted peer has to send its header once connected.
    static constexpr int kHeaderWaitMs = 2000;
    // Trusted connections whose header is awaited at a time; beyond it, accepting waits.
    static constexpr std::size_t kMaxAwaited = 1024;

    // `trusted`: peer addresses as platform::canonicalAddress writes them.
    Acceptor(std::vector<std::string> trusted, Handover handover);
    ~Acceptor();
    Acceptor(const Acceptor&) = delete;
    Acceptor& operator=(const Acceptor&) = delete;

    // Accepts on `listenFd` (owned from now on, also on failure) on a thread of its own.
    bool start(int listenFd, std::string* error);
    // Accepts no more: closes the listening socket and the connections whose header is still
    // awaited, and waits for the thread.
    void stop();

private:
    struct Awaited {
        sockaddr_storage peer{};
        socklen_t peerLength = 0;
        long long deadlineMs = 0;
        bool sentSome = false;  // a header's beginning came, the rest did not
    };

    void run();
    void acceptSome();
    void examine(int fd, bool hungUp);
    void expire();
    void drop(int fd);
    void hand(int fd, const sockaddr* client, socklen_t length, bool fromHeader);
    void listenFor(bool accepting);

    std::vector<std::string> m_trusted;
    Handover m_handover;
    int m_listenFd = -1;
    int m_epollFd = -1;
    int m_wakeFd = -1;
    bool m_listening = false;
    long long m_pausedUntilMs = 0;  // after running out of descriptors
    std::unordered_map<int, Awaited> m_awaited;
    std::thread m_thread;
};

}  // namespace domainreg::service
