#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

struct TlsContext;

// A socket as the system names it: a descriptor, or a Winsock handle.
#ifdef _WIN32
using NativeSocket = std::uintptr_t;
#else
using NativeSocket = int;
#endif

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
    // Ends the server's sending side (over TLS with close_notify first); the connection is done.
    static Step close() { return {Kind::Close, {}, 1, 0}; }
    // Drops the connection with RST (over TLS without close_notify).
    static Step reset() { return {Kind::Reset, {}, 1, 0}; }
    // Keeps the connection open and silent until the client goes or the server stops.
    static Step hang() { return {Kind::Hang, {}, 1, 0}; }
};

using Script = std::vector<Step>;

struct RecordedRequest {
    int connection;  // 0 for the first accepted connection, and so on
    std::string bytes;
    std::chrono::steady_clock::time_point at{};  // when the request was read whole
};

// A certificate (the leaf first, then any chain) and its private key, both PEM.
struct TlsIdentity {
    std::string certificatePem;
    std::string keyPem;
};

// What ends one request: an HTTP head (up to its empty line) or one line (up to LF, as a
// WHOIS query). The recorded bytes include the terminator.
enum class Framing { HttpHead, Line };

struct ServerOptions {
    Framing framing = Framing::HttpHead;
    // Speaks TLS with this identity when set; the handshake runs on the connection's thread.
    std::optional<TlsIdentity> tls;
    // A handshake not finished within this is given up and recorded as failed.
    std::chrono::milliseconds handshakeLimit{5000};
    // Answers a request when no queued script is left; called on connection threads, possibly
    // several at once.
    std::function<Script(const RecordedRequest&)> responder;
    int port = 0;  // 0: any free port
};

struct HandshakeFailure {
    int connection;
    std::string reason;  // OpenSSL's text, or why the server gave up
};

// A TCP socket listening on 127.0.0.1:`port` (0: any free port), and the port it got: the one
// loopback listener of the tests' servers and the benchmarks'. Throws std::runtime_error with
// the system's reason when it cannot listen.
struct LoopbackListener {
    NativeSocket fd;
    int port;
};
LoopbackListener listenOnLoopback(int port = 0, int backlog = 64);

// A scripted server on 127.0.0.1 that speaks raw bytes: every request is recorded exactly and
// answered with the next queued script, else by the responder. With neither, the connection is
// closed. A connection stays open for further requests unless its script closes it.
class RawServer {
public:
    RawServer();
    // Throws std::runtime_error when the port cannot be had or the TLS identity is unusable.
    explicit RawServer(ServerOptions options);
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
    // Accepted connections, whether or not their TLS handshake succeeded.
    int connections() const { return m_connections.load(); }
    std::vector<HandshakeFailure> handshakeFailures() const;
    // Connections the server still holds open.
    int openConnections() const { return m_open.load(); }

    void stop();

private:
    void acceptLoop();
    void serve(NativeSocket fd, int connection);

#ifdef _WIN32
    struct SocketLibrary {
        SocketLibrary();
        ~SocketLibrary();
    } m_socketLibrary;
#endif
    ServerOptions m_options;
    std::unique_ptr<TlsContext> m_tls;
    NativeSocket m_listenFd{};
    int m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_connections{0};
    std::atomic<int> m_open{0};
    mutable std::mutex m_mutex;
    std::deque<Script> m_scripts;
    std::vector<RecordedRequest> m_requests;
    std::vector<HandshakeFailure> m_handshakeFailures;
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

// Polls `done` until it holds or `limit` passes; returns its last value.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

}  // namespace testing_support
