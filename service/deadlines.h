#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <unordered_map>
#include <unordered_set>

struct MHD_Connection;

namespace domainreg::service {

struct BulkStream;

// The request deadline of each open connection, enforced on the front's loop thread (all calls
// come from it), which shuts down the socket of a connection past it at its next tick
// (libmicrohttpd then closes it). A connection leaves the table before libmicrohttpd closes its
// socket, so a tick never touches a descriptor that was reused. A bulk stream's deadline moves on
// each time its client takes more of it, and is held while the stream waits for answers; a quiet
// stream gets a heartbeat line.
class Deadlines {
public:
    using Clock = std::chrono::steady_clock;
    struct Limits {
        std::size_t connections = 0;  // watched at once; a connection beyond is closed
        std::chrono::seconds request{};
        std::chrono::seconds heartbeat{};  // 0: none
    };

    // How often the loop calls tick().
    static constexpr std::chrono::milliseconds kTick{250};

    explicit Deadlines(Limits limits) : m_limits(limits) {}
    Deadlines(const Deadlines&) = delete;
    Deadlines& operator=(const Deadlines&) = delete;

    // Closes the connections past their deadline and gives quiet streams a heartbeat line.
    void tick(Clock::time_point now);

    // A descriptor about to be handed to the daemon, with an address from a PROXY header
    // (`fromHeader`) or not.
    void nameByHeader(int fd, bool fromHeader);
    // A connection the daemon started, on socket `fd`; true when its address is the one a
    // trusted peer's PROXY header named.
    bool watch(MHD_Connection* connection, int fd);
    void forget(MHD_Connection* connection);
    // The connection's clock starts again now.
    void arm(MHD_Connection* connection);
    // No clock while the connection waits for a lookup (the engine bounds that wait).
    void hold(MHD_Connection* connection);
    // The connection's stream gets heartbeat lines when it has been quiet too long.
    void keepAlive(MHD_Connection* connection, const std::shared_ptr<BulkStream>& stream);

private:
    struct Watch {
        int fd = -1;
        Clock::time_point deadline;        // max(): waiting for a registry
        std::weak_ptr<BulkStream> stream;  // a bulk's, once its answer starts
    };

    const Limits m_limits;
    std::unordered_map<MHD_Connection*, Watch> m_watched;
    // Descriptors handed to the daemon with an address from a PROXY header, until it starts
    // them.
    std::unordered_set<int> m_namedByHeader;
};

}  // namespace domainreg::service
