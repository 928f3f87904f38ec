/*
 * Runs one long-lived HTTP client through a table of broken, stalled and merely odd replies,
 * checking the result line and the time each takes. Small helpers build the scripts that raw
 * socket servers play back, and the table pairs each script with a route and the verdict expected.
 * The test queues a row's script, runs a check against it, then queues a good reply and checks
 * again. Client and servers are shared by all rows, so anything a failure leaves behind shows up
 * in the check that follows it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/check.h"
#include "tests/support/checktest.h"
#include "tests/support/rawserver.h"
#include "transport/curlhttpclient.h"

using namespace domainreg;
using testing_support::kBase;
using testing_support::kMarker;
using testing_support::okReply;
using testing_support::RawServer;
using testing_support::Script;
using testing_support::Step;

namespace {

// Kept short because each stalling row has to wait it out in real time; the pauses and time bounds
// below are derived from it, so they scale along.
constexpr auto kLimit = std::chrono::milliseconds(300);

// NoListener is reached as a proxy on a port nobody listens on, so the connection itself fails and
// no script is played.
enum class Route { Direct, Proxy, NoListener };

// Rows are filled by position, so the field order here is the order used in the table.
struct FaultRow {
    std::string name;
    Route route;
    // Left empty for NoListener, where it is never queued.
    Script reply;
    CheckVerdict verdict;
};

// The connection stays open after the bytes, so no close or error tells the client to give up:
// only its own time limit can end the wait.
Script stallAfter(std::string bytes) {
    return {Step::send(std::move(bytes)), Step::hang()};
}

// The 50 ms pause lets the client read the bytes first. A reset sent right behind them can make
// the receiving side drop data it has not read yet, and the row would then test a reset before any
// reply.
Script resetAfter(std::string bytes) {
    return {Step::send(std::move(bytes)), Step::pause(50), Step::reset()};
}

// An orderly end of the stream: harmless for a body that runs to the close, but a truncation when
// a length or a chunk promised more.
Script closeAfter(std::string bytes) {
    return {Step::send(std::move(bytes)), Step::close()};
}

// A 200 reply whose body is the marker, sent one byte at a time with pauses well under the
// limit: each wait is within the limit though the whole body takes several times as long.
Script dripBody() {
    // The announced 16 must equal the size of kMarker, since the last byte of the loop has to
    // complete the body.
    Script script{Step::send("HTTP/1.1 200 OK\r\nContent-Length: 16\r\n\r\n")};
    for (const char byte : kMarker) {
        // 300 / 3 = 100 ms before each byte, so 16 bytes take about 1.6 s, over five times the
        // limit. A client that limited the whole transfer instead of each wait would fail this
        // row.
        script.push_back(Step::pause(static_cast<int>(kLimit.count() / 3)));
        script.push_back(Step::send(std::string(1, byte)));
    }
    return script;
}

std::vector<FaultRow> faultRows() {
    // Rows that break off inside a chunk announce size 40, which is hexadecimal for 64, and send
    // only the 16-byte marker.
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // With the marker as the body, 84 of the 100 announced bytes never come.
    const std::string withLength = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
    // There is no blank line at the end, so the header block stays open whatever follows.
    const std::string inHeaders = "HTTP/1.1 200 OK\r\nServer: x\r\n";
    // About 59 KB of headers in all, also left without the closing blank line: its row adds
    // Content-Length and the end of the block.
    std::string manyHeaders = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 5000; ++i) {
        manyHeaders += "X-H" + std::to_string(i) + ": v\r\n";
    }
    // Each cookie has a name of its own, so none replaces another and a client that stores them
    // has to hold all 3000.
    std::string manyCookies;
    for (int i = 0; i < 3000; ++i) {
        manyCookies += "Set-Cookie: c" + std::to_string(i) + "=v; Path=/\r\n";
    }
    // Must stay an array: the text starts with a NUL, so building the string from a plain pointer
    // would give an empty one. sizeof counts the terminator too, hence 22 - 1 = 21 bytes.
    constexpr char kJunk[] = "\x00\xFF\x13\x88\xC0\x7F garbage \x01\x02\r\n\r\n";
    const std::string junk(kJunk, sizeof kJunk - 1);

    // Most failing replies carry the marker, so judging by the body alone, without its status or
    // completeness, would wrongly give NotRegistered. Odd but complete replies must still succeed.
    // The long-line rows lie on both sides of a limit: "X-Long: " is 8 characters, making 16385
    // with its filler, while the huge cookie's line is 16016 and is accepted. In the bare CR row
    // the second Content-Length is part of X-A's value, so the body runs to the close; taking the
    // CR as a line end would cut the marker to 5 bytes.
    return {
        {"no listener", Route::NoListener, {}, CheckVerdict::QueryFailed},
        {"accept and never answer", Route::Direct, {Step::hang()}, CheckVerdict::QueryFailed},
        {"stall before the status line", Route::Direct, stallAfter("HTTP/1.1"),
         CheckVerdict::QueryFailed},
        {"stall inside the headers", Route::Direct, stallAfter(inHeaders),
         CheckVerdict::QueryFailed},
        // The wait starts well after the connection: its limit runs out between curl's own
        // timers, where only the client's own wake-up can notice it.
        {"stall after headers that came late",
         Route::Direct,
         {Step::pause(static_cast<int>(kLimit.count() / 2)), Step::send(inHeaders), Step::hang()},
         CheckVerdict::QueryFailed},
        {"stall inside a Content-Length body", Route::Direct, stallAfter(withLength + kMarker),
         CheckVerdict::QueryFailed},
        {"stall inside a chunk", Route::Direct, stallAfter(chunked + "40\r\n" + kMarker),
         CheckVerdict::QueryFailed},
        {"reset before the status line", Route::Direct, {Step::reset()}, CheckVerdict::QueryFailed},
        {"reset inside the headers", Route::Direct, resetAfter(inHeaders),
         CheckVerdict::QueryFailed},
        {"reset inside a Content-Length body", Route::Direct, resetAfter(withLength + kMarker),
         CheckVerdict::QueryFailed},
        {"reset inside a chunk", Route::Direct, resetAfter(chunked + "40\r\n" + kMarker),
         CheckVerdict::QueryFailed},
        {"close before the announced length", Route::Direct, closeAfter(withLength + kMarker),
         CheckVerdict::QueryFailed},
        {"close inside a chunk", Route::Direct, closeAfter(chunked + "40\r\n" + kMarker),
         CheckVerdict::QueryFailed},
        {"chunk size not hex", Route::Direct,
         closeAfter(chunked + "zz\r\n" + kMarker + "\r\n0\r\n\r\n"), CheckVerdict::QueryFailed},
        {"chunk size negative", Route::Direct,
         closeAfter(chunked + "-10\r\n" + kMarker + "\r\n0\r\n\r\n"), CheckVerdict::QueryFailed},
        {"chunk size absurdly large", Route::Direct,
         closeAfter(chunked + "FFFFFFFFFFFFFFFFFFFF\r\n" + kMarker + "\r\n0\r\n\r\n"),
         CheckVerdict::QueryFailed},
        {"Content-Length negative", Route::Direct,
         closeAfter("HTTP/1.1 200 OK\r\nContent-Length: -16\r\n\r\n" + kMarker),
         CheckVerdict::QueryFailed},
        {"Content-Length not a number", Route::Direct,
         closeAfter("HTTP/1.1 200 OK\r\nContent-Length: sixteen\r\n\r\n" + kMarker),
         CheckVerdict::QueryFailed},
        {"Content-Length twice with two values",
         Route::Direct,
         {Step::send("HTTP/1.1 200 OK\r\nContent-Length: 16\r\nContent-Length: 5\r\n\r\n" +
                     kMarker)},
         CheckVerdict::QueryFailed},
        {"Content-Length past 2^63", Route::Direct,
         closeAfter("HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\n" + kMarker),
         CheckVerdict::QueryFailed},
        {"thousands of small headers",
         Route::Direct,
         {Step::send(manyHeaders + "Content-Length: 16\r\n\r\n" + kMarker)},
         CheckVerdict::NotRegistered},
        {"16385-byte line",
         Route::Direct,
         {Step::send(okReply(kMarker, "X-Long: " + std::string(16385 - 8, 'a') + "\r\n"))},
         CheckVerdict::QueryFailed},
        {"bare CR does not end a line", Route::Direct,
         closeAfter("HTTP/1.1 200 OK\r\nX-A: 1\rContent-Length: 5\r\n\r\n" + kMarker),
         CheckVerdict::NotRegistered},
        {"binary junk instead of a status line", Route::Direct, closeAfter(junk),
         CheckVerdict::QueryFailed},
        {"HTTP/0.9 style reply", Route::Direct, closeAfter("<html>" + kMarker + "</html>\r\n"),
         CheckVerdict::QueryFailed},
        {"101",
         Route::Direct,
         {Step::send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n"), Step::hang()},
         CheckVerdict::QueryFailed},
        {"102",
         Route::Direct,
         {Step::send("HTTP/1.1 102 Processing\r\n\r\n" + okReply(kMarker))},
         CheckVerdict::QueryFailed},
        {"endless 100s",
         Route::Direct,
         {Step::send("HTTP/1.1 100 Continue\r\n\r\n", 4'000'000)},
         CheckVerdict::QueryFailed},
        {"malformed Set-Cookie headers",
         Route::Direct,
         {Step::send(okReply(kMarker,
                             "Set-Cookie: ;;;=\r\nSet-Cookie:\r\nSet-Cookie: =v\r\n"
                             "Set-Cookie: a\x01=b\r\nSet-Cookie: \xFF\xFE=\xCE\xB4; Domain=..\r\n"
                             "Set-Cookie: x=y; Max-Age=99999999999999999999999; Path=\r\n"
                             "Set-Cookie: e=1; Expires=\x80\x81\r\n"))},
         CheckVerdict::NotRegistered},
        {"huge Set-Cookie",
         Route::Direct,
         {Step::send(okReply(kMarker, "Set-Cookie: big=" + std::string(16000, 'v') + "\r\n"))},
         CheckVerdict::NotRegistered},
        {"many Set-Cookie",
         Route::Direct,
         {Step::send(okReply(kMarker, manyCookies))},
         CheckVerdict::NotRegistered},
        {"body drips one byte at a time", Route::Direct, dripBody(), CheckVerdict::NotRegistered},
        {"proxy answers 407",
         Route::Proxy,
         {Step::send("HTTP/1.1 407 Proxy Authentication Required\r\n"
                     "Proxy-Authenticate: Basic realm=\"p\"\r\nContent-Length: 16\r\n\r\n" +
                     kMarker)},
         CheckVerdict::QueryFailed},
        {"proxy answers 502",
         Route::Proxy,
         {Step::send("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 16\r\n\r\n" + kMarker)},
         CheckVerdict::QueryFailed},
        {"proxy closes", Route::Proxy, {Step::close()}, CheckVerdict::QueryFailed},
    };
}

}  // namespace

// Every misbehaviour ends in its line within the limit, and the next check against a healthy
// server works, on a fresh connection after a failure.
TEST(FaultMatrix, EveryFaultEndsInItsLineAndTheNextCheckWorks) {
    // Both servers are declared before the client and so destroyed after it: the client lets go of
    // its connections while they still exist.
    RawServer server;
    RawServer proxy;
    int deadPort = 0;
    {
        RawServer closed;  // learn a free port, then let it go
        deadPort = closed.port();
    }
    // One client for every row, as a new one each time would hide a connection or state spoiled by
    // the row before.
    CurlHttpClient client{{kLimit, server.address()}};

    for (const FaultRow& row : faultRows()) {
        // Names the row in a failure message; the checks are all EXPECT, so one bad row does not
        // stop the rest.
        SCOPED_TRACE(row.name);
        RawServer& peer = row.route == Route::Proxy ? proxy : server;
        // An empty host means no proxy, and the port is then of no interest.
        std::string proxyHost, proxyPort = "1";
        if (row.route == Route::Proxy) {
            proxyHost = "127.0.0.1";
            proxyPort = std::to_string(proxy.port());
        } else if (row.route == Route::NoListener) {
            proxyHost = "127.0.0.1";
            proxyPort = std::to_string(deadPort);
        }
        // Nothing would play a script queued for NoListener, and it would still be waiting at the
        // server when the healthy check arrives there.
        if (row.route != Route::NoListener) {
            peer.enqueue(row.reply);
        }
        const auto start = std::chrono::steady_clock::now();
        const CheckOutcome outcome =
            checkAvailability(client, "abc", 0, proxyHost, proxyPort, kBase);
        // Taken before any expectation runs. The general bound below is 16 * 300 ms + 2 s = 6.8 s,
        // which leaves room for the dripping body's 1.6 s.
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(outcome.line, resultLine("abc", 0, row.verdict)) << outcome.fetch.detail;
        // Each wait is limited, so a faulty reply ends soon after one limit; the dripping body
        // is the one reply that may take longer.
        EXPECT_LT(took, kLimit * 16 + std::chrono::seconds(2));
        // The bound is 300 + 600 = 900 ms, just under the one-second wake-up it has to rule out.
        // The row with late headers fits too: 150 ms of pause plus 300 ms of waiting.
        if (outcome.fetch.error == FetchError::Timeout) {
            // A stalled wait ends at its limit, not at the client's next idle wake-up a
            // second later; the margin is for a busy machine.
            EXPECT_LT(took, kLimit + std::chrono::milliseconds(600));
        }

        // The healthy check after it, on the same route (direct after no listener).
        RawServer& healthy = row.route == Route::Proxy ? proxy : server;
        if (row.route == Route::NoListener) {
            proxyHost.clear();
        }
        // Read after the faulty check and before the healthy one, so the difference counts the
        // healthy check's connection alone.
        const int connectionsBefore = healthy.connections();
        healthy.enqueue(okReply(kMarker));
        const CheckOutcome next = checkAvailability(client, "abc", 0, proxyHost, proxyPort, kBase);
        EXPECT_EQ(next.line, resultLine("abc", 0, CheckVerdict::NotRegistered))
            << next.fetch.detail;
        // After a reply that was accepted the connection may be used again, so the count is
        // checked for failures only. Reusing a failed one could hand the leftover bytes of the bad
        // reply to the next check.
        if (row.verdict == CheckVerdict::QueryFailed) {
            EXPECT_EQ(healthy.connections(), connectionsBefore + 1) << "not a fresh connection";
        }
    }
}
