/*
 * The test helpers are themselves tested here: the scripted server, the raw socket exchange and
 * the wrapper around a daemon process. The TLS cases go through libcurl with one set of test
 * certificates shared by the suite, while the plain cases send bytes directly. Daemon cases run
 * small shell scripts in place of the real program. Most tests walk a table of rows and start a
 * fresh server or process per row, so connection numbers and recorded requests begin anew; the
 * responder test instead keeps one server and one client handle to show that state carries over.
 */
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/curlenv.h"
#include "tests/support/daemonprocess.h"
#include "tests/support/rawserver.h"
#include "tests/support/testpki.h"

using namespace testing_support;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Registered during static initialisation, before the tests run; googletest takes ownership of the
// object and deletes it.
const auto* const curlEnvironment = ::testing::AddGlobalTestEnvironment(new CurlEnvironment);

using CurlPtr = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

// A handle keeps its connections for reuse. Several fetches on one handle can share a connection,
// and destroying the handle closes it.
CurlPtr newHandle() {
    return CurlPtr(curl_easy_init(), &curl_easy_cleanup);
}

struct Fetched {
    // Tells only whether the transfer worked: a 404 or 503 still leaves CURLE_OK here and shows in
    // `status`, which stays 0 when no status line arrived.
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
    std::chrono::milliseconds elapsed{};
};

// Called once for each piece of the body, which is not null-terminated. Returning less than was
// offered would make curl abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* body) {
    static_cast<std::string*>(body)->append(data, size * count);
    return size * count;
}

// One HTTPS GET trusting only the test CA; `host` is pinned to 127.0.0.1.
Fetched fetch(CURL* handle, const TestPki& pki, int port, const std::string& path,
              const std::string& host = "127.0.0.1", std::chrono::milliseconds limit = 5s) {
    Fetched result;
    const std::string pin = host + ":" + std::to_string(port) + ":127.0.0.1";
    curl_slist* resolve = curl_slist_append(nullptr, pin.c_str());
    const std::string url = "https://" + host + ":" + std::to_string(port) + path;
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_RESOLVE, resolve);
    curl_easy_setopt(handle, CURLOPT_CAINFO, pki.caFile().c_str());
    // Clears curl's default certificate directory, which could otherwise add the system's
    // authorities to the test CA.
    curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
    // Covers the whole transfer, including the connection and the TLS handshake.
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &result.body);
    const auto start = Clock::now();
    result.code = curl_easy_perform(handle);
    result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &result.status);
    // curl keeps only the pointer to this list, and the handle may be used again, so the option is
    // cleared before the list is freed. Strings such as the URL are copied by curl and need no
    // such care.
    curl_easy_setopt(handle, CURLOPT_RESOLVE, nullptr);
    curl_slist_free_all(resolve);
    return result;
}

// The handle dies on return, so each call makes a connection of its own and leaves none open.
Fetched fetchOnce(const TestPki& pki, int port, const std::string& host = "127.0.0.1") {
    const CurlPtr handle = newHandle();
    return fetch(handle.get(), pki, port, "/", host);
}

ServerOptions tlsOptions(const TestPki& pki, CertKind kind) {
    ServerOptions options;
    options.tls = pki.identity(kind);
    return options;
}

// The certificates are made once before the first test of the suite and dropped after the last, so
// pki() may be called only while the suite runs. Tests get them as const because they share them.
class TlsFakes : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_pki = std::make_unique<TestPki>(); }
    static void TearDownTestSuite() { s_pki.reset(); }
    static const TestPki& pki() { return *s_pki; }

private:
    static inline std::unique_ptr<TestPki> s_pki;
};

// Each row pairs a server certificate with the host the client asks for and the curl code that
// must follow. The failing rows also show that the client gave up before sending a request.
TEST_F(TlsFakes, ClientVerificationSeesEachCertificateForWhatItIs) {
    struct Row {
        const char* name;
        CertKind kind;
        const char* host;
        CURLcode code;
        bool failsInHandshake;  // the client's alert reaches the server
    };
    constexpr Row kRows[] = {
        {"good, by address", CertKind::Good, "127.0.0.1", CURLE_OK, false},
        {"good, by name", CertKind::Good, "localhost", CURLE_OK, false},
        // The client checks the name after the handshake and simply closes.
        {"wrong name", CertKind::WrongName, "127.0.0.1", CURLE_PEER_FAILED_VERIFICATION, false},
        {"expired", CertKind::Expired, "127.0.0.1", CURLE_PEER_FAILED_VERIFICATION, true},
        {"self-signed", CertKind::SelfSigned, "localhost", CURLE_PEER_FAILED_VERIFICATION, true},
    };
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        RawServer server(tlsOptions(pki(), row.kind));
        server.enqueue(okReply("over TLS"));
        const Fetched got = fetchOnce(pki(), server.port(), row.host);
        EXPECT_EQ(got.code, row.code) << curl_easy_strerror(got.code);
        // One connection even for a refused certificate: curl does not try again.
        EXPECT_EQ(server.connections(), 1);
        if (row.code == CURLE_OK) {
            EXPECT_EQ(got.body, "over TLS");
            ASSERT_EQ(server.requests().size(), 1u);
            EXPECT_TRUE(server.requests()[0].bytes.starts_with("GET / HTTP/1.1\r\n"));
            continue;
        }
        // The request would follow the handshake and the name check, so a refused server has
        // recorded nothing.
        EXPECT_TRUE(server.requests().empty());
        if (row.failsInHandshake) {
            // The client can return before the server has read its alert, so the record may appear
            // a little later.
            ASSERT_TRUE(waitUntil([&] { return !server.handshakeFailures().empty(); }, 2s));
            const HandshakeFailure failure = server.handshakeFailures()[0];
            // Connections are numbered from 0, and each row has its own server.
            EXPECT_EQ(failure.connection, 0);
            EXPECT_NE(failure.reason.find("alert"), std::string::npos) << failure.reason;
        }
    }
}

// Runs each kind of script step through TLS and checks what curl makes of it, then that the server
// is done with the connection.
TEST_F(TlsFakes, ScriptStepsBehaveOverTls) {
    const std::string head100 = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
    // 64 pieces of 64 KiB make a body of 4 MiB, sent by repeating one step.
    constexpr std::size_t kPiece = 64 * 1024;
    constexpr std::size_t kPieces = 64;
    struct Row {
        std::string name;
        Script script;
        std::chrono::milliseconds clientLimit;
        CURLcode code;
        std::string body;                     // checked when the fetch succeeds
        // Zero where a row leaves it out, so only the pause row has a lower bound: its 300 ms.
        std::chrono::milliseconds atLeast{};  // the fetch cannot end sooner
        // 0 means no limit to curl. With 1, the announced 16777216 bytes are too many and curl
        // stops at the headers.
        long maxBody = 0;                     // the client gives up on a longer body
    };
    // 65536 * 64 * 4 = 16777216 bytes, or 16 MiB, matching the kPieces * 4 repeats in the last
    // row.
    const std::string manyMiB = std::to_string(kPiece * kPieces * 4);
    // head100 announces 100 bytes and its rows send three or none, so the ending decides the code:
    // an orderly close gives a partial file, a reset a receive error, and a hang runs into the
    // client's 500 ms. The short pause before the reset gives the first bytes time to arrive.
    const Row rows[] = {
        {"pause, then the reply",
         {Step::pause(300), Step::send(okReply("late"))},
         5s,
         CURLE_OK,
         "late",
         300ms},
        {"large body in many writes",
         {Step::send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kPiece * kPieces) +
                     "\r\n\r\n"),
          Step::send(std::string(kPiece, 'x'), kPieces)},
         10s,
         CURLE_OK,
         std::string(kPiece * kPieces, 'x')},
        {"close_notify ends a reply read to the close",
         {Step::send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the close"), Step::close()},
         5s,
         CURLE_OK,
         "until the close"},
        {"close_notify before the announced length",
         {Step::send(head100 + "abc"), Step::close()},
         5s,
         CURLE_PARTIAL_FILE,
         {}},
        {"reset inside the body",
         {Step::send(head100 + "abc"), Step::pause(50), Step::reset()},
         5s,
         CURLE_RECV_ERROR,
         {}},
        {"reset before the status line", {Step::reset()}, 5s, CURLE_RECV_ERROR, {}},
        {"hang after the headers",
         {Step::send(head100), Step::hang()},
         500ms,
         CURLE_OPERATION_TIMEDOUT,
         {}},
        // The server is still writing when the client closes: its writes fail, quietly.
        {"client leaves mid-body",
         {Step::send("HTTP/1.1 200 OK\r\nContent-Length: " + manyMiB + "\r\n\r\n"),
          Step::send(std::string(kPiece, 'x'), kPieces * 4)},
         5s,
         CURLE_FILESIZE_EXCEEDED,
         {},
         0ms,
         1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RawServer server(tlsOptions(pki(), CertKind::Good));
        server.enqueue(row.script);
        Fetched got;
        {
            // Lives in its own block so that the client's connection closes before the check for
            // open connections below; the handle would otherwise keep a reusable connection open.
            const CurlPtr handle = newHandle();
            curl_easy_setopt(handle.get(), CURLOPT_MAXFILESIZE, row.maxBody);
            got = fetch(handle.get(), pki(), server.port(), "/", "127.0.0.1", row.clientLimit);
        }
        EXPECT_EQ(got.code, row.code) << curl_easy_strerror(got.code);
        if (row.code == CURLE_OK) {
            // The sizes are compared first, and the contents as a plain truth value, so a mismatch
            // does not print megabytes of text.
            EXPECT_EQ(got.body.size(), row.body.size());
            EXPECT_TRUE(got.body == row.body);
        }
        EXPECT_GE(got.elapsed, row.atLeast);
        // Whatever the script did, the connection's thread ends once the client has gone.
        EXPECT_TRUE(waitUntil([&] { return server.openConnections() == 0; }, 3s));
        // Even the reset row completes its handshake: the scripts act only after it.
        EXPECT_TRUE(server.handshakeFailures().empty());
    }
}

// A fake registry answers by path; a queued script still comes first.
TEST_F(TlsFakes, ResponderAnswersWhenNoScriptIsQueued) {
    const std::string taken = R"({"objectClassName":"domain","ldhName":"taken.cn"})";
    ServerOptions options = tlsOptions(pki(), CertKind::Good);
    // Captures `taken` by reference, so that string has to outlive the server; it is declared
    // first and therefore destroyed last.
    options.responder = [&taken](const RecordedRequest& request) -> Script {
        // Matches the whole request line up to its end, so a longer path that merely begins the
        // same gets the 404.
        if (request.bytes.starts_with("GET /domain/taken.cn HTTP/1.1\r\n")) {
            return {Step::send(okReply(taken, "Content-Type: application/rdap+json\r\n"))};
        }
        // The zero length tells the client where the reply ends, so the connection can stay open
        // for the next row.
        return {Step::send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")};
    };
    RawServer server(options);
    // Used up by the first request. That is why the first row gets 503 for a path the responder
    // knows, and the second gets 200 for the same path.
    server.enqueue(Script{Step::send("HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n")});

    struct Row {
        const char* path;
        long status;
        std::string body;
    };
    // The order matters: the rows run against one server, and only the first meets the queued
    // script.
    const Row rows[] = {
        {"/domain/taken.cn", 503, ""},
        {"/domain/taken.cn", 200, taken},
        {"/domain/free.cn", 404, ""},
        {"/domain/taken.cn", 200, taken},
    };
    // Shared by the rows, so curl can reuse its connection; a handle per row would open four.
    const CurlPtr handle = newHandle();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        const Fetched got = fetch(handle.get(), pki(), server.port(), row.path);
        ASSERT_EQ(got.code, CURLE_OK) << curl_easy_strerror(got.code);
        EXPECT_EQ(got.status, row.status);
        EXPECT_EQ(got.body, row.body);
    }
    const std::vector<RecordedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), std::size(rows));
    for (const RecordedRequest& request : requests) {
        EXPECT_EQ(request.connection, 0);  // all on one kept TLS connection
    }
}

// A client that connects and stays silent neither holds up other clients nor its thread.
TEST_F(TlsFakes, SilentClientTimesOutOfTheHandshakeWithoutBlockingOthers) {
    ServerOptions options = tlsOptions(pki(), CertKind::Good);
    // Long enough for the other client to be served meanwhile, and well below the 10 s the silent
    // client is ready to wait, so the server is the one that ends it.
    options.handshakeLimit = 3s;
    RawServer server(options);
    server.enqueue(okReply("served"));
    // Sends nothing and blocks until the server closes, hence its own thread. The future is
    // declared after the server, so leaving the test early still waits for this thread before the
    // server goes.
    auto silent =
        std::async(std::launch::async, [&] { return rawExchange(server.port(), "", 10s); });
    // Makes the silent client connection 0 before the second client starts; the failure recorded
    // at the end is checked against that number.
    ASSERT_TRUE(waitUntil([&] { return server.connections() == 1; }, 2s));

    const Fetched got = fetchOnce(pki(), server.port());
    EXPECT_EQ(got.code, CURLE_OK) << curl_easy_strerror(got.code);
    EXPECT_EQ(got.body, "served");
    EXPECT_TRUE(server.handshakeFailures().empty());  // the silent one is still waiting

    // Blocks until the handshake limit has passed, so the failure list is read only after this.
    EXPECT_EQ(silent.get(), "");  // the server closed it: the exchange ended before its limit
    const std::vector<HandshakeFailure> failures = server.handshakeFailures();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].connection, 0);
    EXPECT_EQ(failures[0].reason, "handshake timed out");
}

// Each row asks for something impossible, and the constructor itself must throw, before a server
// object exists.
TEST(RawServerOptions, RefusesWhatItCannotServe) {
    const TestPki pki;
    // Stays alive to the end of the test and so keeps its port taken for the first row.
    const RawServer occupant;
    struct Row {
        const char* name;
        ServerOptions options;
    };
    ServerOptions portInUse;
    portInUse.port = occupant.port();
    ServerOptions notPem;
    notPem.tls = TlsIdentity{"not a certificate", "not a key"};
    ServerOptions foreignKey;
    // Both parts are valid PEM but come from different identities, so only a check that they
    // belong together can refuse them.
    foreignKey.tls = TlsIdentity{pki.identity(CertKind::Good).certificatePem,
                                 pki.identity(CertKind::Expired).keyPem};
    const Row rows[] = {
        {"port in use", portInUse},
        {"not PEM", notPem},
        {"key of another certificate", foreignKey},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_THROW(RawServer{row.options}, std::runtime_error);
    }
}

TEST(RawServerOptions, ListensOnThePortAskedFor) {
    // The probe gets some free port and releases it at the end of the block, so the second server
    // can ask for that very number.
    int freed = 0;
    {
        const RawServer probe;
        freed = probe.port();
    }
    ServerOptions options;
    options.port = freed;
    RawServer server(options);
    EXPECT_EQ(server.port(), freed);
    // Without TLS the script's bytes go out as they are, so the reply need not be HTTP.
    server.enqueue(Script{Step::send("pong"), Step::close()});
    EXPECT_EQ(rawExchange(freed, "GET / HTTP/1.1\r\n\r\n", 5s), "pong");
}

// A WHOIS-like server: each query is one line; the reply is read to the close.
TEST(LineFraming, RecordsEachQueryLineAndIsReadToTheClose) {
    const std::string record = "Domain Name: example.cn\r\nRegistrant: someone\r\n";
    struct Row {
        const char* name;
        std::string sent;
        // One script answers one query line. An empty list leaves the query without an answer.
        std::vector<Script> scripts;
        // The lines keep their endings, which shows whether CRLF or a bare LF ended them.
        std::vector<std::string> recorded;
        std::string reply;
    };
    // In the third row both queries are sent together. The first script does not close, so the
    // server goes on to the second line and answers with the second script: "A\r\n", then "B\r\n"
    // and the close.
    const Row rows[] = {
        {"one query, answered and closed",
         "example.cn\r\n",
         {{Step::send(record), Step::close()}},
         {"example.cn\r\n"},
         record},
        {"a bare LF ends the line",
         "example.cn\n",
         {{Step::send(record), Step::close()}},
         {"example.cn\n"},
         record},
        {"two queries on one connection",
         "a.cn\r\nb.cn\r\n",
         {{Step::send("A\r\n")}, {Step::send("B\r\n"), Step::close()}},
         {"a.cn\r\n", "b.cn\r\n"},
         "A\r\nB\r\n"},
        {"no script left: closed unanswered", "example.cn\r\n", {}, {"example.cn\r\n"}, ""},
    };
    constexpr auto kLimit = 5s;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ServerOptions options;
        options.framing = Framing::Line;
        RawServer server(options);
        for (const Script& script : row.scripts) {
            server.enqueue(script);
        }
        const auto start = Clock::now();
        EXPECT_EQ(rawExchange(server.port(), row.sent, kLimit), row.reply);
        EXPECT_LT(Clock::now() - start, kLimit);  // ended by the server's close
        // Only the bytes are gathered, so the number, order and content of the queries are
        // compared in one step.
        std::vector<std::string> recorded;
        for (const RecordedRequest& request : server.requests()) {
            recorded.push_back(request.bytes);
        }
        EXPECT_EQ(recorded, row.recorded);
    }
}

// A raw exchange returns the bytes it got however the connection ended: by a close, a reset, its
// time limit or a refused connection.
TEST(RawExchange, ReturnsWhatCameWithinItsLimit) {
    // The probe is gone after the block, so a connection to its former port is refused.
    int nothingListens = 0;
    {
        const RawServer probe;
        nothingListens = probe.port();
    }
    struct Row {
        const char* name;
        Script script;
        std::string reply;
        // Only the hanging row has a lower bound, equal to the 300 ms limit given below: nothing
        // else can end that exchange.
        std::chrono::milliseconds atLeast;
    };
    // The 50 ms before the reset let the client pick up "HTTP/1.1" first, since a reset can
    // discard bytes that were not read yet.
    const Row rows[] = {
        {"reply and close",
         {Step::send("HTTP/1.1 400 Bad\r\n\r\n"), Step::close()},
         "HTTP/1.1 400 Bad\r\n\r\n",
         0ms},
        {"reset after a part",
         {Step::send("HTTP/1.1"), Step::pause(50), Step::reset()},
         "HTTP/1.1",
         0ms},
        {"silent after a part: cut at the limit",
         {Step::send("HTTP/1.1"), Step::hang()},
         "HTTP/1.1",
         300ms},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RawServer server;
        server.enqueue(row.script);
        const auto start = Clock::now();
        EXPECT_EQ(rawExchange(server.port(), "GET / HTTP/1.1\r\n\r\n", 300ms), row.reply);
        EXPECT_GE(Clock::now() - start, row.atLeast);
    }
    // A refused connection gives an empty string, not an exception.
    EXPECT_EQ(rawExchange(nothingListens, "GET / HTTP/1.1\r\n\r\n", 300ms), "");
}

// Shell stand-ins for the daemon: they print what it prints and end as told.
constexpr const char* kShell = "/bin/sh";
const std::string kSayArgs = R"(echo "args: $*"; )";
// Goes to stderr, where the port is looked for. Nothing really listens on 4321; the number only
// has to come back from port().
const std::string kSayListening = R"(echo "domainreg-checkd: listening on 127.0.0.1:4321" >&2; )";

std::vector<std::string> standIn(const std::string& script, std::vector<std::string> extra = {}) {
    std::vector<std::string> arguments{"-c", script, "stand-in"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
}

bool processGone(pid_t pid) {
    // Signal 0 only asks whether the target exists. ESRCH alone means gone: a process that may not
    // be signalled still exists, and so does a zombie until it is reaped. A negative pid asks
    // about a process group.
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// The rows differ in how the script takes TERM. Each must report the port, receive the right
// --listen argument and give the expected result when stopped.
TEST(DaemonProcessStandIn, StartsReportsItsPortAndStops) {
    struct Row {
        const char* name;
        std::vector<std::string> extra;
        // Has to come first because the test may stop the process as soon as the port is known;
        // TERM arriving before the trap is set would end the shell by default.
        std::string onTerm;  // set up before the listening line, as the daemon does
        std::string then;
        std::chrono::milliseconds stopLimit;
        std::string argsLine;
        // The script's own exit code, or the negative signal number when a signal ended it:
        // -SIGTERM or -SIGKILL.
        int exitCode;
        const char* lastWords = nullptr;  // printed while stopping, read before stop returns
    };
    // A shell runs its trap only after the current command ends, so the sleeps are short; one long
    // sleep would delay the reaction to TERM.
    const std::string loop = "while :; do sleep 0.05; done";
    // In the third row exec turns the shell into sleep, so the signal meets a program with the
    // default reaction. In the last row the ignored TERM is inherited by the sleeps as well, and
    // only the kill after 300 ms ends the script.
    const Row rows[] = {
        {"TERM handled",
         {},
         "trap 'echo stopping >&2; exit 0' TERM; ",
         loop,
         5s,
         "args: --listen 127.0.0.1:0",
         0,
         "stopping"},
        {"its own --listen kept",
         {"--listen", "127.0.0.1:5555"},
         "trap 'exit 3' TERM; ",
         loop,
         5s,
         "args: --listen 127.0.0.1:5555",
         3},
        {"TERM ends it by default",
         {},
         "",
         "exec sleep 30",
         5s,
         "args: --listen 127.0.0.1:0",
         -SIGTERM},
        {"TERM ignored: killed after the bound",
         {},
         "trap '' TERM; ",
         loop,
         300ms,
         "args: --listen 127.0.0.1:0",
         -SIGKILL},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        DaemonProcess daemon(kShell,
                             standIn(row.onTerm + kSayArgs + kSayListening + row.then, row.extra));
        EXPECT_EQ(daemon.port(), 4321);
        EXPECT_EQ(daemon.base(), "http://127.0.0.1:4321");
        EXPECT_TRUE(daemon.waitForLine(row.argsLine, 3s));
        // Taken before the stop, for the checks on the ended process.
        const pid_t pid = daemon.pid();
        ASSERT_GT(pid, 0);
        EXPECT_EQ(daemon.stop(row.stopLimit), row.exitCode);
        if (row.lastWords) {
            EXPECT_EQ(daemon.logLines().back(), row.lastWords);
        }
        EXPECT_EQ(daemon.stop(row.stopLimit), row.exitCode);  // a second stop only reports
        // Holds only if stop has also reaped the child, because a zombie would still be found.
        EXPECT_TRUE(processGone(pid));
        // Nor anything it started, such as its sleep (once init has reaped it).
        EXPECT_TRUE(waitUntil([pid] { return processGone(-pid); }, 3s));
    }
}

// Covers a line still to come, a line already printed and a line that never comes.
TEST(DaemonProcessStandIn, WaitsForALineUpToItsLimit) {
    // The pause puts "late news" after the listening line, so the start is over before it is
    // printed.
    DaemonProcess daemon(kShell,
                         standIn(kSayListening + "sleep 0.2; echo 'late news' >&2; exec sleep 30"));
    // A line matches when it contains the text; "listening on" below is likewise only a part of
    // its line.
    EXPECT_TRUE(daemon.waitForLine("late news", 5s));
    EXPECT_TRUE(daemon.waitForLine("listening on", 0ms));  // earlier lines count
    const auto start = Clock::now();
    EXPECT_FALSE(daemon.waitForLine("never printed", 100ms));
    // The full limit has to pass before the answer is no.
    EXPECT_GE(Clock::now() - start, 100ms);
}

// A failed start must throw, and the error text must hold both the reason and what the program had
// printed.
TEST(DaemonProcessStandIn, ReportsAFailedStartWithItsOutput) {
    struct Row {
        const char* name;
        std::string executable;
        std::string script;
        std::vector<std::string> expected;  // in the error text
    };
    // The second row gets no extra arguments, so its "bad option: --listen" shows that the wrapper
    // added that option itself. The last row names port 70000, above the highest possible 65535,
    // which must count as no port at all.
    const Row rows[] = {
        {"no such program",
         "/nonexistent/domainreg-checkd",
         "",
         {"cannot start /nonexistent/domainreg-checkd", "No such file"}},
        {"exits before listening",
         kShell,
         R"(echo "bad option: $1" >&2; exit 2)",
         {"exited before it was listening", "exit code 2", "bad option: --listen"}},
        {"never says it listens",
         kShell,
         "echo starting >&2; exec sleep 30",
         {"did not report its port within 300 ms", "starting"}},
        {"listening line on stdout",
         kShell,
         R"(echo "domainreg-checkd: listening on 127.0.0.1:4321"; exec sleep 30)",
         {"did not report its port"}},
        {"port out of range",
         kShell,
         R"(echo "domainreg-checkd: listening on 127.0.0.1:70000" >&2; exec sleep 30)",
         {"did not report its port"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            // The same 300 ms appear in the expected text of the third row. Scripts that sleep for
            // 30 s rely on this limit to end the wait.
            DaemonProcess daemon(row.executable, standIn(row.script), 300ms);
            // Reached only when the constructor did not throw; it marks the row as failed and the
            // loop goes on.
            ADD_FAILURE() << "started";
        } catch (const std::runtime_error& error) {
            const std::string text = error.what();
            for (const std::string& part : row.expected) {
                EXPECT_NE(text.find(part), std::string::npos) << text;
            }
        }
    }
}

}  // namespace
