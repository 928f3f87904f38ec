#pragma once

#include <sys/socket.h>
#include <deque>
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
    // Trusted connections whose header is awaited at a time. Accepting never waits for one:
    // beyond it, the one awaited longest is given up (as if its time had run out) to make room.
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
        unsigned long long serial = 0;
    };
    // An awaited connection in the order of its deadline (that of acceptance), until it is
    // handed over or given up; an entry whose serial is no longer awaited is passed over.
    struct Due {
        long long deadlineMs = 0;
        int fd = -1;
        unsigned long long serial = 0;
    };

    void run();
    void acceptSome();
    void examine(int fd, bool hungUp);
    void expire();
    // The oldest entry of m_due still awaited, after dropping those that are not; null for none.
    const Due* oldestDue();
    // Gives up an awaited connection: served as it is when it sent nothing, else closed.
    void giveUp(int fd);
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
    std::deque<Due> m_due;
    unsigned long long m_serial = 0;
    std::thread m_thread;
};

}  // namespace domainreg::service
