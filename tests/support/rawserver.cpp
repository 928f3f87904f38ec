#include "tests/support/rawserver.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#define DOMAINREG_RAWSERVER_TLS 1
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string_view>

#ifdef DOMAINREG_RAWSERVER_TLS
#include "tests/support/opensslptr.h"
#endif

namespace testing_support {

namespace {

// The longest single wait on a socket, and so about how long an idle thread takes to notice a
// stop.
constexpr int kPollMs = 20;

#ifdef _WIN32
using socklen_t = int;
constexpr int kSendFlags = 0;
constexpr int kShutWrite = SD_SEND;
constexpr NativeSocket kNoSocket = INVALID_SOCKET;

int pollSockets(pollfd* fds, unsigned long count, int ms) {
    return ::WSAPoll(fds, count, ms);
}
void closeSocket(NativeSocket fd) {
    ::closesocket(fd);
}
std::string lastSocketError() {
    return "Winsock error " + std::to_string(::WSAGetLastError());
}
#else
// Sending to a client that has gone then fails with an error instead of raising SIGPIPE, which
// would end the test program.
constexpr int kSendFlags = MSG_NOSIGNAL;
constexpr int kShutWrite = SHUT_WR;
constexpr NativeSocket kNoSocket = -1;

int pollSockets(pollfd* fds, nfds_t count, int ms) {
    return ::poll(fds, count, ms);
}
void closeSocket(NativeSocket fd) {
    ::close(fd);
}
std::string lastSocketError() {
    return std::strerror(errno);
}
#endif

// Waits up to `ms` for `events` on `fd`; true when they came.
bool waitFor(NativeSocket fd, short events, int ms) {
    // A hang-up or socket error also makes poll return above 0, whatever `events` asks for.
    // Callers then learn of it from their next read or write.
    pollfd pfd{fd, events, 0};
    return pollSockets(&pfd, 1, ms) > 0;
}

// One accepted socket, plain or TLS, owned by its connection's thread. The plain socket stays
// blocking, as it always was; a TLS socket is non-blocking so that no OpenSSL call can wait
// past a stop.
class Connection {
public:
    // Takes over `fd` and closes it in the destructor. `stopping` is kept by reference and must
    // outlive the connection.
    Connection(NativeSocket fd, const std::atomic<bool>& stopping)
        : m_fd(fd), m_stopping(stopping) {}
    ~Connection() {
#ifdef DOMAINREG_RAWSERVER_TLS
        // No close_notify after a reset, which must look abrupt, after closeWrite(), which has
        // sent it, after a fatal error, or before the handshake is done.
        if (m_ssl && !m_reset && !m_shutDown && !m_failed && SSL_is_init_finished(m_ssl.get())) {
            SSL_shutdown(m_ssl.get());  // close_notify, as a plain close sends FIN
        }
        // SSL_set_fd leaves the descriptor with the caller, so freeing the SSL object does not
        // close it. It goes first, while its descriptor is still valid.
        m_ssl.reset();
#endif
        closeSocket(m_fd);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

#ifdef DOMAINREG_RAWSERVER_TLS
    // Runs the server side of the handshake; on failure returns why.
    std::optional<std::string> handshake(SSL_CTX* context, std::chrono::milliseconds limit) {
        ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
        m_ssl.reset(SSL_new(context));
        if (!m_ssl || SSL_set_fd(m_ssl.get(), m_fd) != 1) {
            return "cannot set up TLS: " + takeOpenSslErrors();
        }
        // One deadline for the whole handshake, so a client sending a byte now and then cannot
        // stretch it.
        const auto until = std::chrono::steady_clock::now() + limit;
        while (true) {
            const int result = SSL_accept(m_ssl.get());
            if (result == 1) {
                return std::nullopt;
            }
            const int error = SSL_get_error(m_ssl.get(), result);
            // Saved at once, because collecting the OpenSSL errors may change errno.
            const int systemError = errno;
            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
                const std::string reason = takeOpenSslErrors();
                // The most telling reason wins: OpenSSL's own errors, then the system error, and
                // with neither of them a client that simply closed.
                if (!reason.empty()) {
                    return reason;
                }
                return error == SSL_ERROR_SYSCALL && systemError != 0
                           ? std::string("handshake: ") + std::strerror(systemError)
                           : std::string("client closed during the handshake");
            }
            if (m_stopping) {
                return "server stopped during the handshake";
            }
            if (std::chrono::steady_clock::now() >= until) {
                return "handshake timed out";
            }
            // TLS may need to read or write at any point of the handshake, so the wait follows
            // what OpenSSL asked for.
            waitFor(m_fd, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, kPollMs);
        }
    }
#endif

    // Reads what arrives within one poll slice: the count, 0 for nothing yet, -1 when the
    // client has gone.
    long readSome(char* data, std::size_t size) {
        // Polls first because the plain socket is blocking: recv() alone could wait past a stop.
        // An orderly close (0) and an error (-1) from recv() both become -1.
        if (plain()) {
            if (!waitFor(m_fd, POLLIN, kPollMs)) {
                return 0;
            }
            const auto got =
                ::recv(m_fd, data, static_cast<int>(std::min<std::size_t>(size, INT_MAX)), 0);
            return got > 0 ? static_cast<long>(got) : -1;
        }
#ifdef DOMAINREG_RAWSERVER_TLS
        // OpenSSL may already hold bytes it took from the socket. Polling alone would not show
        // them, and they would wait until the client sent more.
        if (!SSL_has_pending(m_ssl.get()) && !waitFor(m_fd, POLLIN, kPollMs)) {
            return 0;
        }
        const int got =
            SSL_read(m_ssl.get(), data, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
        if (got > 0) {
            return got;
        }
        const int error = SSL_get_error(m_ssl.get(), got);
        // Errors left in this thread's queue would mislead SSL_get_error after a later call.
        ERR_clear_error();
        // Bytes can arrive without completing a TLS record; that is nothing yet, not the end.
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            return 0;
        }
        // SSL_ERROR_ZERO_RETURN is the client's orderly close_notify, after which the destructor
        // may still answer with its own.
        m_failed = error != SSL_ERROR_ZERO_RETURN;
#endif
        return -1;
    }

    // Loops because one call may take just part of the bytes. False means that the client has gone
    // or, over TLS, also that the server is stopping.
    bool writeAll(std::string_view bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const std::string_view rest = bytes.substr(sent);
            if (plain()) {
                const auto n = ::send(m_fd, rest.data(),
                                      static_cast<int>(std::min<std::size_t>(rest.size(), INT_MAX)),
                                      kSendFlags);
                if (n <= 0) {
                    return false;
                }
                sent += static_cast<std::size_t>(n);
                continue;
            }
#ifdef DOMAINREG_RAWSERVER_TLS
            // A retried SSL_write must repeat the same arguments, so the piece is fixed.
            const int piece = static_cast<int>(std::min<std::size_t>(rest.size(), 1 << 20));
            const int n = SSL_write(m_ssl.get(), rest.data(), piece);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                continue;
            }
            const int error = SSL_get_error(m_ssl.get(), n);
            ERR_clear_error();
            if (error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ) {
                m_failed = true;
                return false;
            }
            if (m_stopping) {
                return false;
            }
            waitFor(m_fd, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, kPollMs);
#endif
        }
        return true;
    }

    // Ends the sending side: close_notify first over TLS, then FIN.
    void closeWrite() {
#ifdef DOMAINREG_RAWSERVER_TLS
        // SSL_shutdown is called once and not waited on. m_shutDown keeps the destructor from
        // calling it again.
        if (m_ssl && !m_failed) {
            SSL_shutdown(m_ssl.get());
            ERR_clear_error();
            m_shutDown = true;
        }
#endif
        ::shutdown(m_fd, kShutWrite);
    }

    // Makes the coming close send RST, with no close_notify before it.
    void reset() {
        // Lingering switched on with a time of 0 makes close() drop unsent data and send RST
        // instead of FIN.
        linger hard{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard),
                     sizeof hard);
        m_reset = true;
    }

private:
#ifdef DOMAINREG_RAWSERVER_TLS
    bool plain() const {
        return !m_ssl;
    }
#else
    static constexpr bool plain() {
        return true;
    }
#endif

    NativeSocket m_fd;
    const std::atomic<bool>& m_stopping;
#ifdef DOMAINREG_RAWSERVER_TLS
    SslPtr m_ssl;
#endif
    bool m_reset = false;
    bool m_shutDown = false;
    bool m_failed = false;  // after a fatal TLS error OpenSSL must not send close_notify
};

// Runs one script; false when the connection is done with.
bool run(Connection& connection, const Script& script, const std::atomic<bool>& stopping) {
    // True leaves the connection open for the next request, which is also what an empty script
    // does. Close, Reset and Hang return false, so steps after them do not run.
    for (const Step& step : script) {
        switch (step.kind) {
            case Step::Kind::Send:
                // Repeating one block lets a script send a huge body without holding it in memory.
                // A stop is noticed between blocks.
                for (std::size_t i = 0; i < step.repeat && !stopping; ++i) {
                    if (!connection.writeAll(step.bytes)) {
                        return false;
                    }
                }
                break;
            case Step::Kind::Pause: {
                const auto until =
                    std::chrono::steady_clock::now() + std::chrono::milliseconds(step.ms);
                // Sleeps in short slices so that a long pause cannot hold up stop().
                while (!stopping && std::chrono::steady_clock::now() < until) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                break;
            }
            case Step::Kind::Close:
                connection.closeWrite();
                return false;
            case Step::Kind::Reset:
                connection.reset();
                return false;
            case Step::Kind::Hang:
                // Sends nothing, but keeps reading and throws the bytes away, since that is how
                // the client's close is noticed.
                while (!stopping) {
                    char sink[4096];
                    if (connection.readSome(sink, sizeof sink) < 0) {
                        return false;
                    }
                }
                return false;
        }
    }
    return true;
}

// Where the first request in `buffer` ends (past its terminator), or npos.
std::size_t requestEnd(const std::string& buffer, Framing framing) {
    // For "GET / HTTP/1.1\r\n\r\n" the terminator is found at 14 and the result is 18.
    // Content-Length is not looked at, so a request ends with its headers.
    const std::string_view terminator = framing == Framing::Line ? "\n" : "\r\n\r\n";
    const std::size_t at = buffer.find(terminator);
    return at == std::string::npos ? at : at + terminator.size();
}

}  // namespace

#ifdef DOMAINREG_RAWSERVER_TLS
struct TlsContext {
    SslCtxPtr context;
};

// The server's TLS context for its options' identity, if it has one.
static std::unique_ptr<TlsContext> makeTlsContext(const ServerOptions& options) {
    if (!options.tls) {
        return nullptr;
    }
    auto tls = std::make_unique<TlsContext>();
    tls->context.reset(SSL_CTX_new(TLS_server_method()));
    const BioPtr certificates = memoryBio(options.tls->certificatePem);
    const BioPtr key = memoryBio(options.tls->keyPem);
    // The first certificate in the PEM text must be the server's own; those after it are added as
    // its chain, in their order.
    X509Ptr leaf(PEM_read_bio_X509(certificates.get(), nullptr, nullptr, nullptr));
    const KeyPtr privateKey(PEM_read_bio_PrivateKey(key.get(), nullptr, nullptr, nullptr));
    // Stops at the first failure, so the later calls never see a null pointer. The last check
    // catches a key that does not belong to the certificate.
    bool usable = tls->context && leaf && privateKey &&
                  SSL_CTX_use_certificate(tls->context.get(), leaf.get()) == 1 &&
                  SSL_CTX_use_PrivateKey(tls->context.get(), privateKey.get()) == 1 &&
                  SSL_CTX_check_private_key(tls->context.get()) == 1;
    while (usable) {
        X509Ptr link(PEM_read_bio_X509(certificates.get(), nullptr, nullptr, nullptr));
        if (!link) {
            break;
        }
        // "add1" takes a reference of its own, so `link` can release its reference at the end of
        // each round.
        usable = SSL_CTX_add1_chain_cert(tls->context.get(), link.get()) == 1;
    }
    // Emptied on success too: reading past the last certificate leaves an error in this thread's
    // queue, where later OpenSSL calls could stumble over it.
    const std::string errors = takeOpenSslErrors();  // includes the end of the PEM chain
    if (!usable) {
        throw std::runtime_error("unusable TLS identity: " + errors);
    }
    return tls;
}
#else
struct TlsContext {};

static std::unique_ptr<TlsContext> makeTlsContext(const ServerOptions& options) {
    if (options.tls) {
        throw std::runtime_error("this build of the test server speaks no TLS");
    }
    return nullptr;
}
#endif

#ifdef _WIN32
// Winsock is started for as long as a server exists (it counts its users).
RawServer::SocketLibrary::SocketLibrary() {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
}
RawServer::SocketLibrary::~SocketLibrary() {
    ::WSACleanup();
}
#endif

LoopbackListener listenOnLoopback(int port, int backlog) {
    const NativeSocket fd = ::socket(AF_INET, SOCK_STREAM, 0);
#ifndef _WIN32
    // On Windows this option would let another socket take the port from under the server.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);  // not inherited by the programs the tests start
#endif
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, backlog) != 0) {
        const std::string reason = lastSocketError();
        closeSocket(fd);
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
                                 reason);
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return {fd, ntohs(addr.sin_port)};
}

RawServer::RawServer() : RawServer(ServerOptions{}) {}

RawServer::RawServer(ServerOptions options)
    : m_options(std::move(options)), m_tls(makeTlsContext(m_options)) {
    const LoopbackListener listener = listenOnLoopback(m_options.port);
    m_listenFd = listener.fd;
    m_port = listener.port;
    m_acceptThread = std::thread([this] { acceptLoop(); });
}

RawServer::~RawServer() {
    stop();
}

void RawServer::stop() {
    // The exchange lets one caller do the joining. A later call, such as the destructor's after an
    // explicit stop(), returns at once.
    if (m_stopping.exchange(true)) {
        return;
    }
    m_acceptThread.join();
    for (Worker& worker : m_workers) {
        worker.thread.join();
    }
    // Closed after the joins, as the accept thread polls this socket until it ends.
    closeSocket(m_listenFd);
}

// One script answers one request. The queue belongs to the server, so requests on different
// connections draw from it in the order they are recorded.
void RawServer::enqueue(Script script) {
    std::lock_guard lock(m_mutex);
    m_scripts.push_back(std::move(script));
}

std::vector<RecordedRequest> RawServer::requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

void RawServer::forgetRequests() {
    std::lock_guard lock(m_mutex);
    m_requests.clear();
    // clear() alone keeps the vector's storage; this asks for it to be given back, which matters
    // after many requests.
    m_requests.shrink_to_fit();
}

std::vector<HandshakeFailure> RawServer::handshakeFailures() const {
    std::lock_guard lock(m_mutex);
    return m_handshakeFailures;
}

void RawServer::acceptLoop() {
    while (!m_stopping) {
        pollfd pfd{m_listenFd, POLLIN, 0};
        if (pollSockets(&pfd, 1, kPollMs) <= 0) {
            continue;
        }
        const NativeSocket fd = ::accept(m_listenFd, nullptr, nullptr);
        if (fd == kNoSocket) {
            continue;
        }
        const int connection = m_connections++;
        // Counted here and not in serve(), so the connection is included before its thread first
        // runs.
        ++m_open;
        // Joining finished threads at each accept keeps a long-lived server from collecting them
        // until stop().
        reapFinishedWorkers();
        // Shared by the thread and its Worker entry, so the flag stays put when the vector moves
        // its entries.
        auto finished = std::make_shared<std::atomic<bool>>(false);
        std::thread thread([this, fd, connection, finished] {
            serve(fd, connection);
            *finished = true;
        });
        m_workers.push_back({std::move(thread), std::move(finished)});
    }
}

// Only the accept thread and stop() touch m_workers, and stop() joins the accept thread first.
void RawServer::reapFinishedWorkers() {
    std::erase_if(m_workers, [](Worker& worker) {
        if (!*worker.finished) {
            return false;
        }
        // The flag is set as the thread's last act, so this join hardly waits and the accept loop
        // is not held up.
        worker.thread.join();
        return true;
    });
}

void RawServer::serve(NativeSocket fd, int connection) {
#ifdef DOMAINREG_RAWSERVER_TLS
    // OpenSSL writes with write(): a client gone mid-reply must not end the test program.
    sigset_t pipeSignal;
    // Blocked in this connection's thread only; the signal settings of the test's other threads
    // stay as they were.
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
#endif

    {
        // The inner scope destroys the Connection before m_open goes down, so a connection no
        // longer counted has had its socket closed.
        Connection peer(fd, m_stopping);
        bool alive = true;
#ifdef DOMAINREG_RAWSERVER_TLS
        if (m_tls) {
            // A failed handshake is recorded under its connection number, and the connection ends
            // without a request.
            if (auto failure = peer.handshake(m_tls->context.get(), m_options.handshakeLimit)) {
                std::lock_guard lock(m_mutex);
                m_handshakeFailures.push_back({connection, std::move(*failure)});
                alive = false;
            }
        }
#endif
        std::string buffer;
        while (alive && !m_stopping) {
            // Looks in the buffer before reading, so that requests sent together are answered one
            // after another, even if the client then stays silent.
            const std::size_t end = requestEnd(buffer, m_options.framing);
            if (end != std::string::npos) {
                RecordedRequest request{connection, buffer.substr(0, end),
                                        std::chrono::steady_clock::now()};
                buffer.erase(0, end);
                std::optional<Script> script;
                {
                    // Recording the request and taking its script under one lock keeps the two in
                    // step when several connections ask at once.
                    std::lock_guard lock(m_mutex);
                    m_requests.push_back(request);
                    if (!m_scripts.empty()) {
                        script = std::move(m_scripts.front());
                        m_scripts.pop_front();
                    }
                }
                // Called without the lock, so a responder may take its time or call enqueue() and
                // requests(). A queued script goes before it.
                if (!script && m_options.responder) {
                    script = m_options.responder(request);
                }
                // With neither script nor responder the connection is closed without a reply.
                alive = script && run(peer, *script, m_stopping);
                continue;
            }
            char chunk[4096];
            const long got = peer.readSome(chunk, sizeof chunk);
            if (got < 0) {
                alive = false;
            } else {
                buffer.append(chunk, static_cast<std::size_t>(got));
            }
        }
    }
#ifdef DOMAINREG_RAWSERVER_TLS
    ERR_clear_error();
#endif
    --m_open;
}

// Each extra header must bring its own "\r\n", as the blank line is added right after them. The
// length counts bytes: the body "hi" gives 2.
std::string okReply(const std::string& body, const std::string& extraHeaders) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           extraHeaders + "\r\n" + body;
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) {
            // Asked once more after the deadline, as the condition may have come true since the
            // last look. `done` therefore runs at least twice before a false result, even with a
            // limit of 0.
            return done();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace testing_support
