#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace domainreg::bench {

// What the server answers to every request: a 200 reply whose body is `block` repeated and cut
// to `bodySize` bytes, so that a body of any size is sent without being held in memory.
struct ReplySpec {
    std::string block;
    std::uint64_t bodySize = 0;
    bool closeAfter = false;  // "Connection: close" and the server closes after the reply
};

// An HTTP server on 127.0.0.1 for benchmarks: one thread polls all connections and answers
// each request as soon as its header is complete, with no scripting, recording or pauses, so
// that its own cost stays small and the same for every client measured against it.
class LoopbackServer {
public:
    explicit LoopbackServer(ReplySpec reply);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    int port() const { return m_port; }
    std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }
    // A URL naming the server directly, for clients that do not redirect the connection.
    std::string url() const { return "http://" + address() + "/"; }

private:
    void loop();
    bool answer(int fd) const;  // false when the connection is to be closed

    ReplySpec m_reply;
    std::string m_head;       // status and headers, and the whole body when it is small
    bool m_streamed = false;  // the body is sent block by block after m_head
    int m_listenFd = -1;
    int m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;
};

}  // namespace domainreg::bench
