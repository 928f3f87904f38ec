// The check service as a real process against hostile or careless clients on raw loopback
// sockets. Throughout every fault, a well-behaved client on another loopback address must
// still get its answers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/apiclient.h"
#include "tests/support/daemonprocess.h"
#include "tests/support/rawserver.h"

using namespace testing_support;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// The well-behaved client's address, and those the misbehaving ones use.
constexpr const char* kGoodClient = "127.0.0.2";
constexpr const char* kBadClient = "127.0.0.1";

// What one answer may take on a loaded machine, under the sanitizers too.
constexpr auto kAnswerLimit = 3s;
// Leeway for a connection to be closed after its time-out ran out.
constexpr auto kCloseSlack = 2s;

const std::string kOursCheck = "/cgi-bin/Check.cgi?domain=ours&big5=n&com=yes";
const std::string kSpareCheck = "/cgi-bin/Check.cgi?domain=spare&big5=n&com=yes";
const std::string kSlowCheck = "/cgi-bin/Check.cgi?domain=slowpoke&big5=n&cn=yes";

std::string get(const std::string& target, const std::string& extra = {}) {
    return "GET " + target + " HTTP/1.1\r\nHost: check.example\r\n" + extra + "\r\n";
}

// A client socket on loopback, bound to a chosen source address; closed when it goes.
class Client {
public:
    // Connects from `from` to 127.0.0.1:`port`; check connected() before use.
    Client(int port, const char* from, milliseconds limit = 5000ms) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0) {
            return;
        }
        const timeval timeout{static_cast<time_t>(limit.count() / 1000),
                              static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
        ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        server.sin_port = htons(static_cast<std::uint16_t>(port));
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            ::connect(m_fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
            close();
        }
    }
    ~Client() { close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return m_fd >= 0; }
    int fd() const { return m_fd; }

    // False once the peer no longer takes bytes.
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t sent = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0) {
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }

    // Sends without waiting for room; returns how many bytes went.
    std::size_t sendWhatFits(std::string_view bytes) {
        std::size_t total = 0;
        while (total < bytes.size()) {
            const ssize_t sent = ::send(m_fd, bytes.data() + total, bytes.size() - total,
                                        MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent <= 0) {
                break;
            }
            total += static_cast<std::size_t>(sent);
        }
        return total;
    }

    // Reads what comes within `limit`; sets `closed` when the peer ended the connection.
    std::string read(milliseconds limit, bool* closed = nullptr) {
        std::string got;
        const auto until = Clock::now() + limit;
        while (true) {
            const auto left = std::chrono::ceil<milliseconds>(until - Clock::now()).count();
            pollfd pfd{m_fd, POLLIN, 0};
            if (left <= 0 || ::poll(&pfd, 1, static_cast<int>(left)) <= 0) {
                return got;
            }
            char chunk[16384];
            const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
            if (n <= 0) {
                if (closed) {
                    *closed = true;
                }
                return got;
            }
            got.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Reads until `count` whole answers (heads with a Content-Length body) are in, the peer
    // closes, or `limit` passes; returns their status codes.
    std::vector<int> answers(std::size_t count, milliseconds limit) {
        std::vector<int> statuses;
        const auto until = Clock::now() + limit;
        while (statuses.size() < count) {
            const std::size_t headEnd = m_pending.find("\r\n\r\n");
            if (headEnd != std::string::npos) {
                const std::size_t length = contentLength(m_pending.substr(0, headEnd));
                if (m_pending.size() >= headEnd + 4 + length) {
                    statuses.push_back(std::atoi(m_pending.substr(9, 3).c_str()));
                    m_pending.erase(0, headEnd + 4 + length);
                    continue;
                }
            }
            const auto left = std::chrono::ceil<milliseconds>(until - Clock::now());
            if (m_closed || left.count() <= 0) {
                break;
            }
            m_pending += read(std::min(left, milliseconds(100)), &m_closed);
        }
        return statuses;
    }

    // Milliseconds until the peer ends the connection, -1 when it is still open after
    // `limit`. Reads nothing: what came stays unread, as with a client that never reads.
    long long closedWithin(milliseconds limit) const {
        const auto start = Clock::now();
        pollfd pfd{m_fd, POLLRDHUP, 0};
        if (::poll(&pfd, 1, static_cast<int>(limit.count())) <= 0) {
            return -1;
        }
        return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
    }

    // Closes with a reset instead of the orderly end.
    void reset() {
        const linger abort{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        close();
    }

    void close() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = -1;
    }

private:
    static std::size_t contentLength(const std::string& head) {
        const std::size_t at = head.find("Content-Length: ");
        return at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
    }

    int m_fd = -1;
    std::string m_pending;  // read, not yet taken as an answer
    bool m_closed = false;  // the peer ended the connection
};

// True when the peer has ended the connection (or it is broken), without reading.
bool peerClosed(int fd) {
    pollfd pfd{fd, POLLRDHUP, 0};
    return ::poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Raises this test program's open-file limit as far as allowed; returns the limit.
rlim_t raiseOwnFileLimit() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur;
}

class ClientFaultsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_dir = std::filesystem::temp_directory_path() /
                ("checkd-clientfaults-" + std::to_string(::getpid()));
        std::filesystem::create_directories(s_dir);
        std::ofstream(s_dir / "overrides") << "ours.com registered\nspare.com free\n";
        ServerOptions whois;
        whois.framing = Framing::Line;
        // A registry slow enough to keep a check parked for a while.
        whois.responder = [](const RecordedRequest&) {
            return Script{Step::pause(2500), Step::send("No matching record.\r\n"), Step::close()};
        };
        s_whois = new RawServer(std::move(whois));
        // Stands for any host a request names; nothing may ever connect to it.
        s_elsewhere = new RawServer;
    }
    static void TearDownTestSuite() {
        delete s_whois;
        delete s_elsewhere;
        s_whois = s_elsewhere = nullptr;
        std::filesystem::remove_all(s_dir);
    }

    static std::unique_ptr<DaemonProcess> startDaemon(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {
            "--overrides",      (s_dir / "overrides").string(),
            "--whois",          "cn=127.0.0.1:" + std::to_string(s_whois->port()),
            "--lookup-timeout", "5",
        };
        args.insert(args.end(), extra.begin(), extra.end());
        return std::make_unique<DaemonProcess>(DOMAINREG_CHECKD_EXECUTABLE, args);
    }

    // One check from the well-behaved address: answered 200, in time.
    static ::testing::AssertionResult served(int port) {
        const auto start = Clock::now();
        Client client(port, kGoodClient);
        if (!client.connected()) {
            return ::testing::AssertionFailure() << "the good client could not connect";
        }
        client.send(get(kOursCheck));
        const std::vector<int> statuses = client.answers(1, kAnswerLimit);
        const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
        if (statuses != std::vector<int>{200}) {
            return ::testing::AssertionFailure()
                   << "the good client got no 200 (after " << took.count() << " ms)";
        }
        return ::testing::AssertionSuccess();
    }

    // Runs `fault` while the well-behaved client checks again and again; each of its checks
    // must be answered.
    static void whileServingOthers(int port, const std::function<void()>& fault) {
        std::atomic<bool> done{false};
        auto faulty = std::async(std::launch::async, [&] {
            fault();
            done = true;
        });
        int checks = 0;
        do {
            ASSERT_TRUE(served(port)) << "check " << checks;
            ++checks;
            std::this_thread::sleep_for(100ms);
        } while (!done);
        faulty.get();
    }

    static inline std::filesystem::path s_dir;
    static inline RawServer* s_whois = nullptr;
    static inline RawServer* s_elsewhere = nullptr;
};

// ---------------------------------------------------------------------------------------------
// One misbehaving connection at a time, against one daemon with short time-outs.

constexpr int kIdleSeconds = 2;
constexpr int kRequestSeconds = 4;

// What a row's client does, step by step; "{elsewhere}" in bytes becomes the address of a
// server that must never be connected to.
// ExpectClosed counts from the connection's start, its last answer or the end of a flood,
// whichever came last: where the service's own clocks start.
struct Act {
    enum Kind { Send, Drip, Close, Reset, ExpectAnswers, ExpectClosed, Flood } kind = Send;
    std::string bytes;          // Send, Drip, Flood
    std::vector<int> statuses;  // ExpectAnswers, in order
    long long minMs = 0;        // ExpectClosed: not before this
    long long maxMs = 0;        // ExpectClosed: by then
};

Act act(Act::Kind kind, std::string bytes = {}) {
    Act made;
    made.kind = kind;
    made.bytes = std::move(bytes);
    return made;
}
Act sendBytes(std::string bytes) {
    return act(Act::Send, std::move(bytes));
}
// One byte a second: each byte keeps the connection from being idle.
Act drip(std::string bytes) {
    return act(Act::Drip, std::move(bytes));
}
Act closeAtOnce() {
    return act(Act::Close);
}
Act resetAtOnce() {
    return act(Act::Reset);
}
Act expectAnswers(std::vector<int> statuses) {
    Act made = act(Act::ExpectAnswers);
    made.statuses = std::move(statuses);
    return made;
}
Act expectClosed(long long minMs, long long maxMs) {
    Act made = act(Act::ExpectClosed);
    made.minMs = minMs;
    made.maxMs = maxMs;
    return made;
}
// Sends `bytes` over and over as long as the service takes them, never reading.
Act flood(std::string bytes) {
    return act(Act::Flood, std::move(bytes));
}

struct FaultRow {
    const char* what;
    std::vector<Act> acts;
};

class Faults : public ClientFaultsTest, public ::testing::WithParamInterface<FaultRow> {};

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
        text.replace(at, from.size(), to);
    }
}

void runActs(int port, std::vector<Act> acts, const std::string& elsewhere) {
    Client client(port, kBadClient);
    ASSERT_TRUE(client.connected());
    auto clock = Clock::now();
    for (Act& step : acts) {
        replaceAll(step.bytes, "{elsewhere}", elsewhere);
        switch (step.kind) {
            case Act::Send:
                client.send(step.bytes);
                break;
            case Act::Drip:
                for (const char byte : step.bytes) {
                    if (!client.send(std::string_view(&byte, 1))) {
                        break;
                    }
                    std::this_thread::sleep_for(1s);
                    if (peerClosed(client.fd())) {
                        break;
                    }
                }
                break;
            case Act::Close:
                client.close();
                return;
            case Act::Reset:
                client.reset();
                return;
            case Act::ExpectAnswers:
                EXPECT_EQ(client.answers(step.statuses.size(), kAnswerLimit), step.statuses);
                clock = Clock::now();
                break;
            case Act::ExpectClosed: {
                const auto left = milliseconds(step.maxMs) -
                                  std::chrono::duration_cast<milliseconds>(Clock::now() - clock);
                const bool closed = client.closedWithin(std::max(left, milliseconds(0))) >= 0;
                const auto after =
                    std::chrono::duration_cast<milliseconds>(Clock::now() - clock).count();
                EXPECT_TRUE(closed) << "still open after " << after << " ms";
                EXPECT_GE(after, step.minMs) << "closed too early";
                break;
            }
            case Act::Flood: {
                std::string many;
                while (many.size() < (1u << 20)) {
                    many += step.bytes;
                }
                // Fill every buffer between us and the service, until it has taken nothing
                // for half a second: it then waits for us to read, and is idle.
                const auto until = Clock::now() + 20s;
                auto lastTaken = Clock::now();
                while (Clock::now() < until && Clock::now() - lastTaken < 500ms) {
                    if (client.sendWhatFits(many) > 0) {
                        lastTaken = Clock::now();
                    }
                    std::this_thread::sleep_for(10ms);
                }
                EXPECT_LT(Clock::now(), until) << "the service kept taking requests";
                clock = lastTaken;
                break;
            }
        }
    }
}

TEST_P(Faults, AreBoundedAndOthersAreServedThroughout) {
    static std::unique_ptr<DaemonProcess> daemon;
    if (!daemon) {
        daemon = startDaemon({"--idle-timeout", std::to_string(kIdleSeconds), "--request-timeout",
                              std::to_string(kRequestSeconds)});
    }
    const int connectionsElsewhere = s_elsewhere->connections();
    whileServingOthers(daemon->port(),
                       [&] { runActs(daemon->port(), GetParam().acts, s_elsewhere->address()); });
    EXPECT_TRUE(served(daemon->port()));
    EXPECT_EQ(s_elsewhere->connections(), connectionsElsewhere) << "a request was forwarded";
}

constexpr long long kIdleMs = kIdleSeconds * 1000;
constexpr long long kRequestMs = kRequestSeconds * 1000;
constexpr long long kSlackMs = std::chrono::milliseconds(kCloseSlack).count();
// The time-out ran out: not much before the limit, not much after.
Act closedAfter(long long limitMs) {
    return expectClosed(limitMs - 600, limitMs + kSlackMs);
}
// Nothing came for a whole request: the request time-out, not the idle one, ended it.
Act closedByRequestTimeout() {
    return closedAfter(kRequestMs);
}
// Closed by the request time-out at the latest, with or without an answer.
Act closedInTime() {
    return expectClosed(0, kRequestMs + kSlackMs);
}
// Closed at once, with or without an answer.
Act closedAtOnce() {
    return expectClosed(0, kSlackMs);
}

const std::string kHead = get(kOursCheck);

const FaultRow kFaults[] = {
    // Each byte comes before the idle time-out; the whole-request limit ends it.
    {"slow_request_line",
     {drip("GET /cgi-bin/Check.cgi?domain=ours&big5=n&com=yes"), closedByRequestTimeout()}},
    {"slow_headers",
     {sendBytes("GET " + kOursCheck + " HTTP/1.1\r\n"),
      drip("Host: check.example\r\nX-Slow: aaaaaaaaaaaaaaaaaaa"), closedByRequestTimeout()}},
    {"slow_next_request_on_a_kept_connection",
     {sendBytes(kHead), expectAnswers({200}), drip("GET /healthz HTTP/1.1\r\nHost: slow"),
      closedByRequestTimeout()}},
    {"idle_new_connection", {closedAfter(kIdleMs)}},
    {"idle_kept_connection", {sendBytes(kHead), expectAnswers({200}), closedAfter(kIdleMs)}},
    {"request_line_over_the_limit",
     {sendBytes(get("/cgi-bin/Check.cgi?domain=" + std::string(20000, 'a') + "&big5=n&com=yes")),
      expectAnswers({414}), closedAtOnce()}},
    {"header_over_the_limit",
     {sendBytes(get(kOursCheck, "X-Big: " + std::string(20000, 'a') + "\r\n")),
      expectAnswers({431}), closedAtOnce()}},
    {"many_small_headers_over_the_limit",
     {sendBytes([] {
          std::string headers;
          for (int i = 0; i < 3000; ++i) {
              headers += "X-" + std::to_string(i) + ": a\r\n";
          }
          return get(kOursCheck, headers);
      }()),
      expectAnswers({431}), closedAtOnce()}},
    {"headers_just_within_the_limit",
     {sendBytes(get(kOursCheck, "X-Big: " + std::string(8000, 'a') + "\r\n")),
      expectAnswers({200})}},
    {"junk_line",
     {sendBytes("\x16\x03\x01\x02\x10\x01\x11\xfc\x03\x03 junk\r\n\r\n"), expectAnswers({400}),
      closedAtOnce()}},
    {"junk_without_line_end", {sendBytes(std::string(20000, '\x01')), closedAtOnce()}},
    {"nul_bytes", {sendBytes(std::string("GET /\0\0\0 HTTP/1.1\r\n\r\n", 22)), closedInTime()}},
    {"unknown_http_version",
     {sendBytes("GET " + kOursCheck + " HTTP/9.9\r\nHost: x\r\n\r\n"), closedAtOnce()}},
    {"pipelined_requests",
     {sendBytes(kHead + get(kSpareCheck) + get("/nowhere") + get("/healthz") + kHead),
      expectAnswers({200, 200, 404, 200, 200})}},
    {"pipelined_after_connection_close",
     {sendBytes(get(kOursCheck, "Connection: close\r\n") + kHead), expectAnswers({200}),
      closedAtOnce()}},
    {"sends_and_closes_at_once", {sendBytes(kHead), closeAtOnce()}},
    {"sends_and_resets_at_once", {sendBytes(kHead + kHead + kHead), resetAtOnce()}},
    {"parked_check_and_gone", {sendBytes(get(kSlowCheck)), closeAtOnce()}},
    {"parked_check_and_reset", {sendBytes(get(kSlowCheck)), resetAtOnce()}},
    // The answers pile up unread: the connection ends once nothing moves.
    {"never_reads_its_answers", {flood(kHead), closedAfter(kIdleMs)}},
    {"connect_naming_a_server",
     {sendBytes("CONNECT {elsewhere} HTTP/1.1\r\nHost: {elsewhere}\r\n\r\n"), expectAnswers({405}),
      closedAtOnce()}},
    {"absolute_form_naming_a_server",
     {sendBytes(get("http://{elsewhere}" + kOursCheck)), expectAnswers({200})}},
    {"absolute_form_naming_a_server_for_health",
     {sendBytes(get("http://{elsewhere}/healthz")), expectAnswers({200})}},
};

INSTANTIATE_TEST_SUITE_P(Rows, Faults, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.what); });

// ---------------------------------------------------------------------------------------------
// Many connections: the limits per address and in total.

// Opens `count` connections, taking the addresses of `from` in turn.
std::vector<std::unique_ptr<Client>> openMany(int port, const std::vector<std::string>& from,
                                              int count) {
    std::vector<std::unique_ptr<Client>> clients;
    clients.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        clients.push_back(std::make_unique<Client>(
            port, from[static_cast<std::size_t>(i) % from.size()].c_str()));
    }
    return clients;
}

std::size_t countConnected(const std::vector<std::unique_ptr<Client>>& clients) {
    return static_cast<std::size_t>(
        std::ranges::count_if(clients, [](const auto& client) { return client->connected(); }));
}

// Connections the service has ended, after giving it `settle` to do so.
std::size_t countClosedByPeer(const std::vector<std::unique_ptr<Client>>& clients,
                              milliseconds settle) {
    std::this_thread::sleep_for(settle);
    return static_cast<std::size_t>(std::ranges::count_if(clients, [](const auto& client) {
        return !client->connected() || peerClosed(client->fd());
    }));
}

TEST_F(ClientFaultsTest, TenThousandIdleConnectionsLeaveRoomForOthers) {
    constexpr int kConnections = 10000;
    if (const rlim_t files = raiseOwnFileLimit(); files < kConnections + 500) {
        GTEST_SKIP() << "this test program may open only " << files << " descriptors";
    }
    auto daemon = startDaemon({"--idle-timeout", "60", "--request-timeout", "60"});
    // A hundred addresses with a hundred connections each: every one within the per-address
    // limit, all together within the total.
    std::vector<std::string> addresses;
    for (int i = 1; i <= 100; ++i) {
        addresses.push_back("127.0.1." + std::to_string(i));
    }
    const auto clients = openMany(daemon->port(), addresses, kConnections);
    ASSERT_EQ(countConnected(clients), std::size_t{kConnections});
    EXPECT_TRUE(served(daemon->port()));
    EXPECT_EQ(countClosedByPeer(clients, 500ms), 0u);
    EXPECT_TRUE(served(daemon->port()));
    EXPECT_FALSE(daemon->waitForLine("at most ", 0ms)) << "the connection limit was lowered";
}

TEST_F(ClientFaultsTest, OneAddressGetsItsShareAndNoMore) {
    constexpr int kShare = 20;
    auto daemon = startDaemon({"--max-per-client", std::to_string(kShare)});
    auto clients = openMany(daemon->port(), {kBadClient}, 3 * kShare);
    ASSERT_EQ(countConnected(clients), std::size_t{3 * kShare});
    // The ones over its share are closed at once; the others stay.
    EXPECT_EQ(countClosedByPeer(clients, 1s), std::size_t{2 * kShare});
    EXPECT_TRUE(served(daemon->port()));
    // Closing one of its connections makes room for exactly one more.
    const auto held =
        std::ranges::find_if(clients, [](const auto& client) { return !peerClosed(client->fd()); });
    ASSERT_NE(held, clients.end());
    (*held)->close();
    ASSERT_TRUE(waitUntil(
        [&] {
            Client another(daemon->port(), kBadClient);
            another.send(get(kOursCheck));
            return another.answers(1, 1s) == std::vector<int>{200};
        },
        5s));
}

// Bulk bodies are read in turns between client addresses, a slice at a time: one address's
// large bulks, sent first, do not hold another's small bulk until they are all read. Their
// names are invalid, so each large bulk is answered as soon as it is read.
TEST_F(ClientFaultsTest, ALargeBulkDoesNotHoldAnotherAddresssSmallOne) {
    constexpr int kLarge = 4;
    auto daemon = startDaemon();
    ApiRequest large;
    large.method = "POST";
    large.target = "/v1/check";
    large.headers = {"Content-Type: text/plain"};
    // Names IDNA takes a while over, refused only at their last label (it ends in a hyphen).
    const std::string label = "\u4f8b\u5b50\u57df\u540d\u6d4b\u8bd5\u4f8b\u5b50\u57df\u540d";
    for (int i = 0; i < 10000; ++i) {
        large.body += label + "." + label + "." + std::to_string(i) + "-.cn\n";
    }
    large.source = kBadClient;
    ApiRequest small = large;
    small.body = "ours.com\n";
    small.source = kGoodClient;

    std::atomic<int> largeRead{0};
    std::vector<std::future<long>> larges;
    const auto start = Clock::now();
    for (int i = 0; i < kLarge; ++i) {
        larges.push_back(std::async(std::launch::async, [&] {
            const long status = apiExchange(daemon->port(), large).status;
            ++largeRead;
            return status;
        }));
    }
    std::this_thread::sleep_for(100ms);  // the large bodies are all sent by then
    const int readAtSend = largeRead.load();
    const ApiAnswer answer = apiExchange(daemon->port(), small);
    const int readBefore = largeRead.load();
    const auto smallTook = Clock::now() - start;
    for (auto& status : larges) {
        EXPECT_EQ(status.get(), 200);
    }
    std::printf(
        "[ turns ] small bulk after %lld ms, %d of %d large bulks read before it (%d before it was "
        "sent); all in %lld ms\n",
        static_cast<long long>(std::chrono::duration_cast<milliseconds>(smallTook).count()),
        readBefore, kLarge, readAtSend,
        static_cast<long long>(
            std::chrono::duration_cast<milliseconds>(Clock::now() - start).count()));
    EXPECT_EQ(answer.status, 200);
    EXPECT_NE(answer.body.find("registered"), std::string::npos);
    ASSERT_LT(readAtSend, kLarge / 2) << "the large bulks were read before the small one came";
    EXPECT_LE(readBefore - readAtSend, 1);
}

TEST_F(ClientFaultsTest, OverTheTotalLimitConnectionsAreClosedAtOnceUntilRoomIsMade) {
    constexpr int kTotal = 30;
    auto daemon = startDaemon({"--max-connections", std::to_string(kTotal), "--max-per-client",
                               "1000", "--idle-timeout", "2"});
    const auto clients =
        openMany(daemon->port(), {"127.0.2.1", "127.0.2.2", "127.0.2.3"}, kTotal + 10);
    ASSERT_EQ(countConnected(clients), std::size_t{kTotal + 10});
    EXPECT_EQ(countClosedByPeer(clients, 1s), 10u);
    // A newcomer is not left hanging: it is closed at once without an answer.
    Client newcomer(daemon->port(), kGoodClient);
    ASSERT_TRUE(newcomer.connected());
    EXPECT_GE(newcomer.closedWithin(2s), 0);
    // Once the idle time-out frees the held ones, others are served again.
    EXPECT_TRUE(waitUntil([&] { return static_cast<bool>(served(daemon->port())); }, 6s));
}

TEST_F(ClientFaultsTest, OneAddressOpeningConnectionsAsFastAsItCanStarvesNoOne) {
    auto daemon = startDaemon();
    std::atomic<bool> stop{false};
    std::atomic<int> opened{0};
    const auto hammer = [&] {
        // Bounded in time and count; resets leave no TIME_WAIT behind to use up ports.
        const auto until = Clock::now() + 4s;
        while (!stop && Clock::now() < until && opened < 100000) {
            Client client(daemon->port(), kBadClient, 1000ms);
            ++opened;
            if (opened % 2 == 0) {
                client.send("GET /heal");
            }
            client.reset();
        }
    };
    whileServingOthers(daemon->port(), [&] {
        std::thread second(hammer);
        hammer();
        second.join();
    });
    stop = true;
    EXPECT_GT(opened.load(), 100);
    EXPECT_TRUE(served(daemon->port()));
}

// Time a check spends waiting for its registry counts against neither time-out.
TEST_F(ClientFaultsTest, AParkedCheckOutlastsTheClientTimeouts) {
    auto daemon = startDaemon({"--idle-timeout", "1", "--request-timeout", "1"});
    Client client(daemon->port(), kGoodClient);
    ASSERT_TRUE(client.connected());
    client.send(get(kSlowCheck));
    EXPECT_EQ(client.answers(1, 8s), std::vector<int>{200});
}

// A balancer's connections whose PROXY header came only in part hold up no one else's: more of
// them than are awaited at a time, and a new connection (with a header or from a peer that
// sends none) is still answered long before their header wait (2 s) runs out.
TEST_F(ClientFaultsTest, HalfSentProxyHeadersHoldUpNoNewConnection) {
    constexpr int kHalfSent = 1100;
    if (const rlim_t files = raiseOwnFileLimit(); files < kHalfSent + 200) {
        GTEST_SKIP() << "this test program may open only " << files << " descriptors";
    }
    auto daemon = startDaemon({"--trusted-proxy", kBadClient, "--max-per-client", "2000"});
    std::vector<std::unique_ptr<Client>> halfSent =
        openMany(daemon->port(), {kBadClient}, kHalfSent);
    ASSERT_EQ(countConnected(halfSent), std::size_t{kHalfSent});
    for (auto& client : halfSent) {
        client->send("PROXY TCP4 198.51.100.7 127.0.0.1 1234 80");
    }
    struct Newcomer {
        const char* what;
        const char* from;
        std::string sent;
    };
    const Newcomer newcomers[] = {
        {"trusted with a header", kBadClient,
         "PROXY TCP4 198.51.100.9 127.0.0.1 1234 80\r\n" + get(kOursCheck)},
        {"untrusted", kGoodClient, get(kOursCheck)},
    };
    for (const Newcomer& row : newcomers) {
        const auto start = Clock::now();
        Client client(daemon->port(), row.from);
        ASSERT_TRUE(client.connected()) << row.what;
        client.send(row.sent);
        EXPECT_EQ(client.answers(1, kAnswerLimit), std::vector<int>{200}) << row.what;
        EXPECT_LT(Clock::now() - start, 1s) << row.what << ": held up by the awaited headers";
    }
}

// The bytes of bulk bodies held at once, all connections together, stay within
// --max-body-memory: a bulk whose body would go over it is refused at once with 503 and
// Retry-After, with a known length or without one; the bulks already taken are all answered,
// and once their bodies are read there is room again.
TEST_F(ClientFaultsTest, BulkBodiesHeldAtOnceStayWithinTheirBound) {
    constexpr std::size_t kBody = 1 << 20;
    constexpr int kRoom = 4;  // bodies of kBody the bound holds
    auto daemon = startDaemon({"--max-body-memory", std::to_string(kRoom * kBody)});
    const std::string body = "ours.com\n" + std::string(kBody - 9, '\n');
    const auto head = [&](const std::string& length) {
        return "POST /v1/check HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(daemon->port()) +
               "\r\nConnection: close\r\nContent-Type: text/plain\r\n" + length + "\r\n";
    };
    const std::string sized = head("Content-Length: " + std::to_string(kBody) + "\r\n");
    // Each holds all of its body but the last byte, each from an address of its own (one
    // address alone may hold only its share).
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < kRoom; ++i) {
        const std::string source = "127.0.0." + std::to_string(11 + i);
        held.push_back(std::make_unique<Client>(daemon->port(), source.c_str()));
        ASSERT_TRUE(held.back()->send(sized + body.substr(0, kBody - 1))) << i;
    }
    struct Late {
        const char* what;
        std::string sent;
    };
    const Late late[] = {
        {"known length", sized + body.substr(0, 1000)},
        {"chunked", head("Transfer-Encoding: chunked\r\n") + "10000\r\n" + body.substr(0, 0x10000) +
                        "\r\n0\r\n\r\n"},
    };
    for (const Late& row : late) {
        Client client(daemon->port(), kGoodClient);
        client.send(row.sent);
        const std::string answer = client.read(kAnswerLimit);
        EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 503") << row.what << ": " << answer;
        EXPECT_NE(answer.find("Retry-After: "), std::string::npos) << row.what;
    }
    for (auto& client : held) {
        EXPECT_EQ(client->read(0ms), "") << "answered before its body was in";
        ASSERT_TRUE(client->send(body.substr(kBody - 1)));
    }
    for (auto& client : held) {
        const std::string answer = client->read(kAnswerLimit);
        EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << answer.substr(0, 300);
        EXPECT_NE(answer.find("\"input\":\"ours.com\""), std::string::npos);
        client->close();
    }
    EXPECT_TRUE(waitUntil(
        [&] {
            Client client(daemon->port(), kGoodClient);
            client.send(sized + body);
            return client.read(1s).substr(0, 12) == "HTTP/1.1 200";
        },
        5s));
}

// One address holds at most an eighth of --max-body-memory (at least two bodies): heads that
// announce big bodies and send one byte, from one address, cannot make another address's
// one-name bulk wait for room.
TEST_F(ClientFaultsTest, OneAddressHoldsOnlyItsShareOfTheBodyMemory) {
    constexpr std::size_t kBody = 1 << 20;
    auto daemon = startDaemon({"--max-body-memory", std::to_string(16 * kBody)});
    const auto head = [&](std::size_t length) {
        return "POST /v1/check HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(daemon->port()) +
               "\r\nConnection: close\r\nContent-Type: text/plain\r\nContent-Length: " +
               std::to_string(length) + "\r\n\r\n";
    };
    std::vector<std::unique_ptr<Client>> greedy;
    int refused = 0;
    for (int i = 0; i < 20; ++i) {
        greedy.push_back(std::make_unique<Client>(daemon->port(), kBadClient));
        ASSERT_TRUE(greedy.back()->send(head(kBody) + "o"));
    }
    for (auto& client : greedy) {
        refused += client->read(300ms).starts_with("HTTP/1.1 503") ? 1 : 0;
    }
    EXPECT_EQ(refused, 18);  // two bodies of 1 MiB are its share of 16 MiB
    Client other(daemon->port(), kGoodClient);
    other.send(head(9) + "ours.com\n");
    const std::string answer = other.read(kAnswerLimit);
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << answer.substr(0, 300);
    EXPECT_NE(answer.find("\"input\":\"ours.com\""), std::string::npos);
}

TEST_F(ClientFaultsTest, LimitOptionsAreCheckedAndFittedToTheFileLimit) {
    const std::vector<std::vector<std::string>> bad = {
        {"--max-connections", "0"}, {"--max-per-client", "0"},  {"--idle-timeout", "0"},
        {"--request-timeout", "0"}, {"--idle-timeout", "soon"}, {"--max-body-memory", "1000"},
    };
    for (const auto& args : bad) {
        EXPECT_THROW(DaemonProcess(DOMAINREG_CHECKD_EXECUTABLE, args, 5s), std::runtime_error)
            << args[0] << " " << args[1];
    }
    auto daemon = startDaemon({"--max-connections", "1000000"});
    EXPECT_TRUE(daemon->waitForLine("domainreg-checkd: at most ", 5s));
    EXPECT_TRUE(served(daemon->port()));
}

}  // namespace
