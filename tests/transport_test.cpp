/*
 * Runs availability checks through CurlHttpClient against scripted RawServer peers and compares
 * the request bytes, the verdict, the fetch error and the number of connections. A test queues its
 * replies first, then runs a check, then reads what the server recorded. Cookies and the kept
 * connection live in the client and carry over from one check to the next, so some tests depend on
 * the order of their rows while others build a fresh client per case. Where a proxy matters, a
 * second RawServer plays it and the fixture's own server shows whether anything went direct.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/check.h"
#include "tests/support/checktest.h"
#include "tests/support/rawserver.h"
#include "transport/curlhttpclient.h"

using namespace domainreg;
using testing_support::kBase;
using testing_support::kMarker;
using testing_support::okReply;
using testing_support::RawServer;
using testing_support::Step;

namespace {

// These four lines are expected byte for byte and in this order, right after the request line. A
// cookie line, when there is one, follows them, and the tests add the closing "\r\n" themselves,
// so a header added, dropped or moved by the client fails the comparison.
const std::string kProfile =
    "Content-Type: text/html\r\n"
    "Host: check.service.example\r\n"
    "Accept: text/html, */*\r\n"
    "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n";

// A client whose direct requests reach the scripted server while naming the service host.
class TransportTest : public ::testing::Test {
protected:
    // Declared before the client because the client's initialiser reads server.address(). Members
    // are destroyed in reverse order, so the client lets go of its connection before the server
    // disappears.
    RawServer server;
    // The limit of 800 ms is what the timing tests are built around: pauses of 500 ms must pass it
    // and a pause of 1500 ms must not.
    CurlHttpClient client{{std::chrono::milliseconds(800), server.address()}};

    // The defaults give a direct check of "abc" with suffix row 0, which asks for com=yes; row 3
    // would ask for comcn=yes. Calls within one test share the fixture's client, and with it the
    // cookies and the open connection.
    CheckOutcome check(std::string_view label = "abc", std::string_view proxyHost = "",
                       std::string_view proxyPort = "", std::size_t row = 0) {
        return checkAvailability(client, label, row, proxyHost, proxyPort, kBase);
    }

    // Looks at the direct server only. With no request recorded it gives an empty string, so a
    // comparison fails with a readable message instead of back() being called on an empty list.
    std::string lastRequest() {
        const auto requests = server.requests();
        return requests.empty() ? std::string() : requests.back().bytes;
    }
};

}  // namespace

// The whole request is compared, including the empty line after the headers, so nothing that
// libcurl would add on its own, such as another Accept line, can slip in.
TEST_F(TransportTest, DirectRequestIsByteExact) {
    server.enqueue(okReply(kMarker));
    EXPECT_EQ(check().verdict, CheckVerdict::NotRegistered);
    EXPECT_EQ(lastRequest(),
              "GET /cgi-bin/Check.cgi?domain=abc&big5=n&com=yes HTTP/1.1\r\n" + kProfile + "\r\n");
}

// Through a proxy the request line carries the absolute URL with an explicit port 80, while the
// Host header is the same as on the direct route. The label is the same too, but row 3 changes the
// last parameter from com=yes to comcn=yes.
TEST_F(TransportTest, ProxyRequestIsByteExactAndStillNamesTheService) {
    RawServer proxy;
    proxy.enqueue(okReply("taken"));
    const auto outcome = check("abc", "127.0.0.1", std::to_string(proxy.port()), 3);
    EXPECT_EQ(outcome.verdict, CheckVerdict::Registered);
    // An ASSERT, because the next check indexes the first request and must not run on an empty
    // list.
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0].bytes,
              "GET http://check.service.example:80/cgi-bin/Check.cgi?domain=abc&big5=n&comcn=yes "
              "HTTP/1.1\r\n" +
                  kProfile + "\r\n");
    // The client was given the address of the direct server; zero connections here show that the
    // address is left out of account once a proxy is named.
    EXPECT_EQ(server.connections(), 0);
}

// Each route is run with a client of its own, so its first request must carry no cookie and its
// second must carry both. They are sent with the longer path first: "deep" (/cgi-bin) goes before
// "sid" (/), although sid arrived first.
TEST_F(TransportTest, CookieHeaderComesLastDirectAndThroughProxy) {
    RawServer proxy;
    for (const bool viaProxy : {false, true}) {
        RawServer& peer = viaProxy ? proxy : server;
        const std::string host = viaProxy ? "127.0.0.1" : "";
        const std::string port = viaProxy ? std::to_string(proxy.port()) : "";
        CurlHttpClient fresh{{std::chrono::milliseconds(800), server.address()}};
        // Replies are served in the order they are queued: this one sets the cookies during the
        // first check, the next one answers the second check.
        peer.enqueue(
            okReply("x", "Set-Cookie: sid=42; Path=/\r\nSet-Cookie: deep=7; Path=/cgi-bin\r\n"));
        peer.enqueue(okReply("x"));
        EXPECT_EQ(checkAvailability(fresh, "abc", 0, host, port, kBase).verdict,
                  CheckVerdict::Registered);
        EXPECT_EQ(peer.requests().back().bytes.find("Cookie"), std::string::npos);
        EXPECT_EQ(checkAvailability(fresh, "abc", 0, host, port, kBase).verdict,
                  CheckVerdict::Registered);
        // Only the start of the request line differs between the routes; headers and cookie line
        // must be identical.
        const std::string target =
            viaProxy ? "http://check.service.example:80/cgi-bin" : "/cgi-bin";
        EXPECT_EQ(peer.requests().back().bytes,
                  "GET " + target + "/Check.cgi?domain=abc&big5=n&com=yes HTTP/1.1\r\n" + kProfile +
                      "Cookie: deep=7; sid=42\r\n\r\n")
            << (viaProxy ? "proxy" : "direct");
    }
}

// Bytes that could end the label or the request line are percent-encoded, while GBK bytes pass
// unchanged. For example "a&x=1" becomes a%26x%3D1, so it adds no parameter, and CR LF becomes
// %0D%0A, so the rest of that label stays inside the request line. The colon is left as it is.
TEST_F(TransportTest, LabelBytesReachTheRequestLineSafely) {
    struct Case {
        std::string label;
        std::string query;
    };
    const Case cases[] = {
        {"\xD6\xD0\xCE\xC4", "\xD6\xD0\xCE\xC4"},  // a GBK label goes raw
        {"ab cd", "ab%20cd"},
        {"a#b", "a%23b"},
        {"a&x=1", "a%26x%3D1"},
        {"a\r\nX-Injected: 1", "a%0D%0AX-Injected:%201"},
    };
    for (const Case& c : cases) {
        server.enqueue(okReply("x"));
        // The verdict is of no interest here; the check is run for the request it sends.
        check(c.label);
        EXPECT_EQ(lastRequest(), "GET /cgi-bin/Check.cgi?domain=" + c.query +
                                     "&big5=n&com=yes HTTP/1.1\r\n" + kProfile + "\r\n");
    }
}

// An answer needs a 2xx status, a body that is not empty and complete, and no Location with
// content; the marker then decides between the two verdicts. Anything else is QueryFailed, even
// when the marker is in the body, as in the 404 case.
TEST_F(TransportTest, ReplyHandling) {
    // "X-Long: " is 8 characters, so the fill of 16384 - 8 makes a line of exactly 16384 bytes
    // without its CR LF, the longest that is accepted. The second line is one byte longer and must
    // fail the check.
    const std::string longHeader = "X-Long: " + std::string(16384 - 8, 'a') + "\r\n";
    const std::string tooLongHeader = "X-Long: " + std::string(16385 - 8, 'a') + "\r\n";
    struct Case {
        const char* name;
        testing_support::Script reply;
        CheckVerdict verdict;
    };
    // Leaves the connection open after sending, so the end of the reply has to follow from its own
    // head: a length, chunks or a status without a body.
    const auto plain = [](std::string bytes) { return testing_support::Script{Step::send(bytes)}; };
    // Closes after sending, which is the only end mark of a body that announces neither length nor
    // chunks.
    const auto toClose = [](std::string bytes) {
        return testing_support::Script{Step::send(bytes), Step::close()};
    };
    // The marker is 16 bytes long, which the lengths below rely on: Content-Length 16, or chunks
    // of 4 and c (12) that split it. The long status line is counted the same way as the headers,
    // 13 bytes of "HTTP/1.1 200 " plus the fill making 16385. The 101 and 103 cases have a good
    // reply behind them and must fail all the same, unlike 100, which is skipped.
    const Case cases[] = {
        {"200 with marker", plain(okReply(kMarker)), CheckVerdict::NotRegistered},
        {"200 without marker", plain(okReply("<html></html>")), CheckVerdict::Registered},
        {"201", plain("HTTP/1.1 201 Created\r\nContent-Length: 1\r\n\r\nx"),
         CheckVerdict::Registered},
        {"299", plain("HTTP/1.1 299 Odd\r\nContent-Length: 1\r\n\r\nx"), CheckVerdict::Registered},
        {"HTTP/1.0 reply", toClose("HTTP/1.0 200 OK\r\n\r\n" + kMarker),
         CheckVerdict::NotRegistered},
        {"100s skipped",
         plain("HTTP/1.1 100 Continue\r\nX: 1\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n" +
               okReply(kMarker)),
         CheckVerdict::NotRegistered},
        {"101", plain("HTTP/1.1 101 Switching\r\n\r\n" + okReply("x")), CheckVerdict::QueryFailed},
        {"103", plain("HTTP/1.1 103 Early Hints\r\n\r\n" + okReply("x")),
         CheckVerdict::QueryFailed},
        {"200 with Location", plain(okReply("x", "Location: http://elsewhere/\r\n")),
         CheckVerdict::QueryFailed},
        {"200 with empty Location", plain(okReply("x", "Location:  \r\n")),
         CheckVerdict::Registered},
        {"301", plain("HTTP/1.1 301 Moved\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n"),
         CheckVerdict::QueryFailed},
        {"304", plain("HTTP/1.1 304 Not Modified\r\n\r\n"), CheckVerdict::QueryFailed},
        {"401", plain("HTTP/1.1 401 Unauthorized\r\nContent-Length: 1\r\n\r\nx"),
         CheckVerdict::QueryFailed},
        {"407", plain("HTTP/1.1 407 Proxy Auth\r\nContent-Length: 1\r\n\r\nx"),
         CheckVerdict::QueryFailed},
        {"404 with marker", plain("HTTP/1.1 404 Not Found\r\nContent-Length: 16\r\n\r\n" + kMarker),
         CheckVerdict::QueryFailed},
        {"500", plain("HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n"), CheckVerdict::QueryFailed},
        {"204 is no answer", plain("HTTP/1.1 204 No Content\r\n\r\n"), CheckVerdict::QueryFailed},
        {"Content-Length 0 is no answer", plain(okReply("")), CheckVerdict::QueryFailed},
        {"chunked",
         plain("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n" + kMarker.substr(0, 4) +
               "\r\nc\r\n" + kMarker.substr(4) + "\r\n0\r\n\r\n"),
         CheckVerdict::NotRegistered},
        {"read to close", toClose("HTTP/1.1 200 OK\r\n\r\n" + kMarker),
         CheckVerdict::NotRegistered},
        {"read to close, nothing", toClose("HTTP/1.1 200 OK\r\n\r\n"), CheckVerdict::QueryFailed},
        {"bare LF line ends", plain("HTTP/1.1 200 OK\nContent-Length: 16\n\n" + kMarker),
         CheckVerdict::NotRegistered},
        {"16384-byte header line", plain(okReply("x", longHeader)), CheckVerdict::Registered},
        {"16385-byte header line", plain(okReply("x", tooLongHeader)), CheckVerdict::QueryFailed},
        {"16385-byte status line",
         plain("HTTP/1.1 200 " + std::string(16385 - 13, 'K') + "\r\nContent-Length: 1\r\n\r\nx"),
         CheckVerdict::QueryFailed},
        {"non-numeric status", plain("HTTP/1.1 2x0 OK\r\nContent-Length: 1\r\n\r\nx"),
         CheckVerdict::QueryFailed},
        {"close before status", {Step::close()}, CheckVerdict::QueryFailed},
        {"close before announced length",
         toClose("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + kMarker),
         CheckVerdict::QueryFailed},
    };
    // One client serves the whole table, so a failed case must also leave it fit for the next one.
    // The fetch detail is printed to tell which rule refused a reply.
    for (const Case& c : cases) {
        server.enqueue(c.reply);
        const CheckOutcome outcome = check();
        EXPECT_EQ(outcome.verdict, c.verdict) << c.name << ": " << outcome.fetch.detail;
    }
}

// Three checks with one client: the first reply stores cookies, the second request must send two
// of them, the second reply then removes both, and the third request must have no cookie line.
TEST_F(TransportTest, CookiesFollowTheStoreRules) {
    // Cookies from a failed reply and a 100 reply count too; foreign, secure, expired and empty
    // ones are never sent.
    server.enqueue(
        "HTTP/1.1 100 Continue\r\nSet-Cookie: early=1\r\n\r\n"
        "HTTP/1.1 404 Not Found\r\nSet-Cookie: failed=2; Path=/\r\n"
        "Set-Cookie: foreign=3; Domain=other.example\r\n"
        "Set-Cookie: secret=4; Secure\r\nSet-Cookie: empty=\r\n"
        "Set-Cookie: elsewhere=5; Path=/images\r\n"
        "Set-Cookie: gone=6; Max-Age=0\r\nContent-Length: 0\r\n\r\n");
    // A cookie is replaced only when name, domain and path agree. "failed" therefore repeats
    // Path=/, and "early" again gives no path, so both times it gets the default path taken from
    // the request, /cgi-bin.
    server.enqueue(okReply("x",
                           "Set-Cookie: failed=; Path=/\r\n"
                           "Set-Cookie: early=9; Expires=Thu, 01 Jan 1970 00:00:01 GMT\r\n"));
    server.enqueue(okReply("x"));
    EXPECT_EQ(check().verdict, CheckVerdict::QueryFailed);
    EXPECT_EQ(check().verdict, CheckVerdict::Registered);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].bytes.find("Cookie:"), std::string::npos);
    // The pattern includes the line ends on both sides, so it also proves that these two cookies
    // are the whole line and that the line is the last header. "early" comes first because its
    // default path /cgi-bin is longer than the "/" of "failed".
    EXPECT_NE(requests[1].bytes.find("\r\nCookie: early=1; failed=2\r\n\r\n"), std::string::npos)
        << requests[1].bytes;
    // The list fetched above is a snapshot from before this check, so the third request is read
    // from a new call to requests().
    check();
    // "failed" now has an empty value and "early" expired.
    EXPECT_EQ(server.requests()[2].bytes.find("Cookie:"), std::string::npos);
}

TEST_F(TransportTest, FailingInformationalReplyStillSetsItsCookies) {
    // A 1xx other than 100 fails the check, but only once its head has been read: its cookies
    // count, and its lines still obey the line limit.
    const std::string cookie = "Set-Cookie: h=1; path=/\r\n";
    // One byte over the limit of 16384, counted without the line end: 8 bytes of name, colon and
    // blank plus the fill.
    const std::string tooLong = "X-Long: " + std::string(16385 - 8, 'a') + "\r\n";
    struct Case {
        const char* name;
        std::string head;
        std::string cookieLine;  // in the next request; empty: none
    };
    // In the last case the line over the limit stands before the cookie, so reading stops there
    // and the cookie is not stored. In the others the head is read to its end, which stores h=1
    // although the check fails.
    const Case cases[] = {
        {"103", "HTTP/1.1 103 Early Hints\r\n" + cookie + "\r\n", "Cookie: h=1\r\n"},
        {"102 after a 100",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\nLink: </a>\r\n" + cookie + "\r\n",
         "Cookie: h=1\r\n"},
        {"101 not asked for",
         "HTTP/1.1 101 Switching Protocols\r\n" + cookie + "Upgrade: x\r\n\r\n", "Cookie: h=1\r\n"},
        {"103 with a line over the limit before its cookie",
         "HTTP/1.1 103 Early Hints\r\n" + tooLong + cookie + "\r\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With a fresh client a cookie in the second request can only come from this case's own
        // reply.
        CurlHttpClient fresh{{std::chrono::milliseconds(800), server.address()}};
        // A good reply with the marker follows the head at once. A client that skipped this 1xx,
        // as it skips a 100, would report NotRegistered instead of QueryFailed.
        server.enqueue(c.head + okReply(kMarker));
        server.enqueue(okReply("x"));
        EXPECT_EQ(checkAvailability(fresh, "abc", 0, "", "", kBase).verdict,
                  CheckVerdict::QueryFailed);
        EXPECT_EQ(checkAvailability(fresh, "abc", 0, "", "", kBase).verdict,
                  CheckVerdict::Registered);
        // Comparing the end of the request from the profile on leaves no room for an unexpected
        // header; with an empty cookieLine it proves that no cookie was sent.
        EXPECT_TRUE(lastRequest().ends_with(kProfile + c.cookieLine + "\r\n")) << lastRequest();
    }
}

// Two successful checks on the same route share one connection, since neither reply asks for it to
// be closed.
TEST_F(TransportTest, KeptConnectionIsReused) {
    server.enqueue(okReply("x"));
    server.enqueue(okReply("x"));
    check();
    check();
    EXPECT_EQ(server.connections(), 1);
}

// The rows run in order on one client and the counts add up over them. For example the 404 arrives
// on the third direct connection, still counted as 3, and makes the next row open a fourth. A
// change of route also ends the old connection: after the try at another proxy port the proxy is
// dialled a second time, and going direct again opens the fifth.
TEST_F(TransportTest, ConnectionClosedWhenTheReplyOrTheRouteSaysSo) {
    RawServer proxy;
    const std::string proxyPort = std::to_string(proxy.port());
    struct Row {
        const char* name;
        std::string proxyHost;
        std::string proxyPort;
        // Empty when neither server will see the request.
        std::string reply;
        int serverConnections;  // after this check
        int proxyConnections;
    };
    const Row rows[] = {
        {"first", "", "", okReply("x", "Connection: close\r\n"), 1, 0},
        {"after Connection: close", "", "", okReply("x", "Proxy-Connection: close\r\n"), 2, 0},
        {"after Proxy-Connection: close", "", "", okReply("x", "Connection: keep-alive\r\n"), 3, 0},
        {"kept", "", "", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", 3, 0},
        {"after a failure", "", "", okReply("x"), 4, 0},
        {"to the proxy", "127.0.0.1", proxyPort, okReply("x"), 4, 1},
        {"proxy kept", "127.0.0.1", proxyPort, okReply("x"), 4, 1},
        {"other proxy port", "127.0.0.1", "1", "", 4, 1},  // nothing listens there
        {"back to the proxy", "127.0.0.1", proxyPort, okReply("x"), 4, 2},
        {"direct again", "", "", okReply("x"), 5, 2},
    };
    for (const Row& s : rows) {
        // A reply queued for a check that reaches no server would stay in the queue and answer a
        // later row.
        if (!s.reply.empty()) {
            (s.proxyHost.empty() ? server : proxy).enqueue(s.reply);
        }
        check("abc", s.proxyHost, s.proxyPort);
        EXPECT_EQ(server.connections(), s.serverConnections) << s.name;
        EXPECT_EQ(proxy.connections(), s.proxyConnections) << s.name;
    }
}

TEST_F(TransportTest, OnlyAReusableConnectionStaysOpenAfterACheck) {
    // The server must see every other connection closed right after its check, not when the
    // next check happens to start.
    struct Row {
        const char* name;
        std::string proxyHost;
        std::string proxyPort;
        testing_support::Script reply;
        // A state after the row and not a running total, unlike the counts in the test above.
        int open;  // connections the server still holds after this check
    };
    const std::string notFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    // The order matters, because each "kept" row supplies the open connection that a following row
    // must get closed. The last row sends nothing at all, as its proxy port is refused, and still
    // has to end the direct connection kept before it.
    const Row rows[] = {
        {"kept", "", "", {Step::send(okReply("x"))}, 1},
        {"failure on the kept connection", "", "", {Step::send(notFound)}, 0},
        {"Connection: close", "", "", {Step::send(okReply("x", "Connection: close\r\n"))}, 0},
        {"Proxy-Connection: close on a direct route",
         "",
         "",
         {Step::send(okReply("x", "Proxy-Connection: close\r\n"))},
         0},
        {"kept again", "", "", {Step::send(okReply("x"))}, 1},
        {"time-out on the kept connection", "", "", {Step::hang()}, 0},
        {"kept once more", "", "", {Step::send(okReply("x"))}, 1},
        {"proxy port that cannot work", "127.0.0.1", "0", {}, 0},
    };
    for (const Row& row : rows) {
        if (!row.reply.empty()) {
            server.enqueue(row.reply);
        }
        check("abc", row.proxyHost, row.proxyPort);
        // The server notices a close a moment after the client makes it, so the count is polled
        // every 5 ms for up to 2 seconds. The loop only waits; the expectation after it decides.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (server.openConnections() != row.open &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(server.openConnections(), row.open) << row.name;
    }
}

// The server closes right after its first reply, without having announced it. The next check has
// to find the kept connection dead and open a second one, with no failure showing in its verdict.
TEST_F(TransportTest, ServerClosingAKeptConnectionIsHarmless) {
    server.enqueue({Step::send(okReply("x")), Step::close()});
    server.enqueue(okReply(kMarker));
    EXPECT_EQ(check().verdict, CheckVerdict::Registered);
    EXPECT_EQ(check().verdict, CheckVerdict::NotRegistered);
    EXPECT_EQ(server.connections(), 2);
}

// The pause of 1500 ms is longer than the client's 800 ms. The late reply holds the marker and the
// second does not, so Registered proves that the second check read its own reply, and the count of
// 2 that the timed-out connection was given up.
TEST_F(TransportTest, TimeOutThenFreshConnectionReadsOnlyItsOwnReply) {
    // The first reply comes too late; the next check must not read it.
    server.enqueue({Step::pause(1500), Step::send(okReply(kMarker))});
    server.enqueue(okReply("taken"));
    const auto start = std::chrono::steady_clock::now();
    const CheckOutcome late = check();
    EXPECT_EQ(late.verdict, CheckVerdict::QueryFailed);
    EXPECT_EQ(late.fetch.error, FetchError::Timeout);
    // A wide bound that only catches a check that does not stop at its limit; a tight one would
    // fail on a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(check().verdict, CheckVerdict::Registered);
    EXPECT_EQ(server.connections(), 2);
}

// The two pauses add up to 1000 ms, more than the 800 ms limit, so this succeeds only if the limit
// starts again whenever bytes arrive.
TEST_F(TransportTest, SlowBodyWithinTheLimitPerWaitSucceeds) {
    // Each wait is shorter than the limit although the whole reply takes longer.
    server.enqueue({Step::send("HTTP/1.1 200 OK\r\nContent-Length: 16\r\n\r\n"), Step::pause(500),
                    Step::send(kMarker.substr(0, 8)), Step::pause(500),
                    Step::send(kMarker.substr(8))});
    EXPECT_EQ(check().verdict, CheckVerdict::NotRegistered);
}

// The boxes are judged before a connection is tried. The host rows use the port of a listening
// server, so an attempt to connect would show up in its count.
TEST_F(TransportTest, ProxyBoxesThatCannotWorkFailWithoutConnecting) {
    RawServer proxy;
    const std::string port = std::to_string(proxy.port());
    struct Case {
        std::string host, port;
        FetchError error;
    };
    // Each row spoils one box and leaves the other usable, so the error shows which one was
    // refused. The port rows mark the borders of the range: 0 and 65536 are just outside it.
    const Case cases[] = {
        {"127.0.0.1:" + port, port, FetchError::BadProxyHost},
        {"   ", port, FetchError::BadProxyHost},
        {"user@127.0.0.1", port, FetchError::BadProxyHost},
        {"http://127.0.0.1", port, FetchError::BadProxyHost},
        {"socks5://127.0.0.1", port, FetchError::BadProxyHost},
        {"127.0.0.1/x", port, FetchError::BadProxyHost},
        {"127.0.0.1", "0", FetchError::BadProxyPort},
        {"127.0.0.1", "-1", FetchError::BadProxyPort},
        {"127.0.0.1", "65536", FetchError::BadProxyPort},
        {"127.0.0.1", "letters", FetchError::BadProxyPort},
    };
    for (const Case& c : cases) {
        const CheckOutcome outcome = check("abc", c.host, c.port);
        EXPECT_EQ(outcome.verdict, CheckVerdict::QueryFailed) << c.host << " " << c.port;
        EXPECT_EQ(outcome.fetch.error, c.error) << c.host << " " << c.port;
    }
    EXPECT_EQ(proxy.connections(), 0);
    EXPECT_EQ(server.connections(), 0);
}

// Needs a client that has made no proxy check before, because an empty port box keeps the port of
// the previous one. With no previous port the value is 0, which is refused.
TEST(TransportFirstCheck, ProxyWithEmptyPortBoxUsesPortZeroAndFails) {
    CurlHttpClient client{{std::chrono::milliseconds(800), {}}};
    EXPECT_EQ(checkAvailability(client, "abc", 0, "127.0.0.1", "", kBase).fetch.error,
              FetchError::BadProxyPort);
}

// The variables that libcurl reads by itself point to a trap server, which must see no connection
// on the direct route or on the proxy route.
TEST_F(TransportTest, EnvironmentProxyIsNeverUsed) {
    RawServer trap;
    const std::string trapUrl = "http://" + trap.address();
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
        setenv(name, trapUrl.c_str(), 1);
    }
    // To libcurl "*" means that no host goes through a proxy. The second check still has to reach
    // the proxy it names, so this variable must be ignored too.
    setenv("no_proxy", "*", 1);
    server.enqueue(okReply("x"));
    RawServer proxy;
    proxy.enqueue(okReply("x"));
    EXPECT_EQ(check().verdict, CheckVerdict::Registered);
    EXPECT_EQ(check("abc", "127.0.0.1", std::to_string(proxy.port())).verdict,
              CheckVerdict::Registered);
    // The environment belongs to the whole process, so it is cleared for the tests that follow.
    // The EXPECT checks above do not leave the function, so this loop runs after a failed one as
    // well.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy"}) {
        unsetenv(name);
    }
    EXPECT_EQ(trap.connections(), 0);
    EXPECT_EQ(proxy.connections(), 1);
}

TEST(TransportConnect, RefusedConnectionFails) {
    int port = 0;
    {
        // The inner block ends the server's life before the client is built, which leaves a port
        // number where nothing listens and a connection is refused.
        RawServer closed;  // learn a free port, then let it go
        port = closed.port();
    }
    CurlHttpClient client{{std::chrono::milliseconds(800), "127.0.0.1:" + std::to_string(port)}};
    const CheckOutcome outcome = checkAvailability(client, "abc", 0, "", "", kBase);
    EXPECT_EQ(outcome.verdict, CheckVerdict::QueryFailed);
    // Connect and not Timeout: a refusal is reported at once and told apart from a peer that keeps
    // silent.
    EXPECT_EQ(outcome.fetch.error, FetchError::Connect);
}
