#pragma once

#include <sys/socket.h>

#include <deque>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "service/frontloop.h"

// Accepting the front's connections itself, for when trusted balancers put a PROXY header
// before their connections: on the front's loop, the listening socket and each trusted peer's
// socket are watched until its header is in (within a short bound, with a timer of the loop),
// and the connection is handed over with the client's address it names. Other peers are
// handed over at once, their bytes untouched. A header is only ever peeked at as its bytes
// come, so no peer can hold the loop up.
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

    // `trusted`: peer addresses as platform::canonicalAddress writes them. `handover` is
    // called on the loop's thread.
    Acceptor(FrontLoop& loop, std::vector<std::string> trusted, Handover handover);
    ~Acceptor();
    Acceptor(const Acceptor&) = delete;
    Acceptor& operator=(const Acceptor&) = delete;

    // Accepts on `listenFd` (owned from now on, also on failure) on the loop; before the loop
    // starts or on its thread.
    bool start(int listenFd, std::string* error);
    // Accepts no more: closes the listening socket and the connections whose header is still
    // awaited. Any thread; it waits for the loop to have done so.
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

    void acceptSome();
    void closeAll();
    // When the loop is next to look at the awaited connections or to accept again.
    std::optional<long long> dueMs();
    void examine(int fd, bool hungUp);
    void expire();
    // The oldest entry of m_due still awaited, after dropping those that are not; null for none.
    const Due* oldestDue();
    // Gives up an awaited connection: served as it is when it sent nothing, else closed.
    void giveUp(int fd);
    void drop(int fd);
    void hand(int fd, const sockaddr* client, socklen_t length, bool fromHeader);
    void listenFor(bool accepting);

    FrontLoop& m_loop;
    std::vector<std::string> m_trusted;
    Handover m_handover;
    int m_listenFd = -1;
    bool m_listening = false;
    long long m_pausedUntilMs = 0;  // after running out of descriptors
    std::unordered_map<int, Awaited> m_awaited;
    std::deque<Due> m_due;
    unsigned long long m_serial = 0;
};

}  // namespace domainreg::service
