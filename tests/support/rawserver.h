#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// One step of a scripted reply.
struct Step {
    enum class Kind { Send, Pause, Close, Reset, Hang };
    Kind kind;
    std::string bytes;       // Send: written as given
    std::size_t repeat = 1;  // Send: how many times `bytes` is written
    int ms = 0;              // Pause

    static Step send(std::string bytes, std::size_t repeat = 1) {
        return {Kind::Send, std::move(bytes), repeat, 0};
    }
    static Step pause(int ms) { return {Kind::Pause, {}, 1, ms}; }
    static Step close() { return {Kind::Close, {}, 1, 0}; }
    static Step reset() { return {Kind::Reset, {}, 1, 0}; }
    // Keeps the connection open and silent until the client goes or the server stops.
    static Step hang() { return {Kind::Hang, {}, 1, 0}; }
};

using Script = std::vector<Step>;

struct RecordedRequest {
    int connection;  // 0 for the first accepted connection, and so on
    std::string bytes;
};

// A scripted HTTP server on 127.0.0.1 that speaks raw bytes: every request (read up to its
// empty line) is recorded exactly and answered with the next queued script. With no script
// left, the connection is closed. A connection stays open for further requests unless its
// script closes it.
class RawServer {
public:
    RawServer();
    ~RawServer();
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    int port() const { return m_port; }
    std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }

    void enqueue(Script script);
    void enqueue(std::string wholeReply) { enqueue(Script{Step::send(std::move(wholeReply))}); }

    std::vector<RecordedRequest> requests() const;
    // Drops the recorded requests, so that a long run does not grow the test's memory.
    void forgetRequests();
    int connections() const { return m_connections.load(); }
    // Connections the server still holds open.
    int openConnections() const { return m_open.load(); }

    void stop();

private:
    void acceptLoop();
    void serve(int fd, int connection);
    bool run(int fd, const Script& script);  // false when the connection is gone

    int m_listenFd = -1;
    int m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_connections{0};
    std::atomic<int> m_open{0};
    mutable std::mutex m_mutex;
    std::deque<Script> m_scripts;
    std::vector<RecordedRequest> m_requests;
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    void reapFinishedWorkers();  // joins the threads of closed connections

    std::vector<Worker> m_workers;
    std::thread m_acceptThread;
};

// A ready-made 200 reply with a Content-Length body.
std::string okReply(const std::string& body, const std::string& extraHeaders = {});

}  // namespace testing_support
