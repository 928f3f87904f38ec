/*
 * Drives the curl-based client through checkAvailability against servers on loopback and judges it
 * by what those servers recorded: the raw request bytes and the number of connections. Each client
 * is built with a server's address as its second option, so requests for the service's host names
 * arrive there instead. Replies are queued before the check that uses them. One test sends awkward
 * labels, one sends proxy host texts while the proxy variables lead to a trap server, and one
 * follows cookies while the working folder and HOME are an empty folder.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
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

namespace {

constexpr auto kLimit = std::chrono::milliseconds(800);

// Keeps empty parts, so text that ends in the separator yields a last empty part: "a\r\n" split at
// CR LF gives "a" and "". The separator must not be empty, since the search would then never move
// forward.
std::vector<std::string> split(const std::string& text, const std::string& separator) {
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end - start));
        if (end == std::string::npos) {
            return parts;
        }
        start = end + separator.size();
    }
}

// Undoes percent escapes only and leaves '+' as it is, so a space sent as '+' would not compare
// equal to the label. "%0D" becomes one CR byte, while "%zz" makes std::stoi throw.
std::string percentDecode(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A '%' with fewer than two characters after it is copied as it stands: in "ab%2" the
        // index is 2, and 2 + 2 < 4 is false.
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Sets proxy variables for the life of the object, all pointing at `url`.
class ProxyEnvironment {
public:
    explicit ProxyEnvironment(const std::string& url) {
        for (const char* name : kNames) {
            setenv(name, url.c_str(), 1);
        }
    }
    ~ProxyEnvironment() {
        for (const char* name : kNames) {
            unsetenv(name);
        }
    }

private:
    static constexpr const char* kNames[] = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY",
                                             "https_proxy"};
};

}  // namespace

// Whatever the label holds, the service sees one request with one request line of three
// parts, the fixed header lines and a query of exactly the three parameters, the first of
// which decodes to the label.
TEST(Security, LabelCannotAddHeaderParameterOrRequest) {
    RawServer server;
    CurlHttpClient client{{kLimit, server.address()}};
    // The label with "%0D%0A" checks that '%' itself is escaped: sent as it is, it would decode to
    // CR LF and differ from the label. The zero byte survives in its label because the length 3 is
    // given.
    std::vector<std::string> labels = {
        "a\r\nX-Injected: 1",
        "a\r\n\r\nGET /second HTTP/1.1\r\nHost: check.service.example\r\n\r\n",
        "a HTTP/1.1\r\nHost: evil.example\r\n\r\nGET /x",
        "a\nX-Injected: 1",
        "a\rX-Injected: 1",
        "a&big5=y&net=yes",
        "a#&com=no",
        "a%0D%0AX-Injected:%201",
        "a?domain=b",
        "a+b=c",
        std::string("a\0b", 3),
        "a\tb\x0B\x0C\x7F",
        "\xD6\xD0\xCE\xC4\xA3\xBA",
        std::string(20000, 'a'),
    };
    // Puts each byte value between two plain letters, so that a byte the client drops, changes or
    // treats as a separator shows up in the decoded label or in the counts below.
    for (int byte = 0; byte < 256; ++byte) {
        labels.push_back("a" + std::string(1, static_cast<char>(byte)) + "b");
    }
    for (const std::string& label : labels) {
        SCOPED_TRACE(label.substr(0, 40));
        const std::size_t before = server.requests().size();
        server.enqueue(okReply(kMarker));
        EXPECT_EQ(checkAvailability(client, label, 0, "", "", kBase).line,
                  resultLine(label, 0, CheckVerdict::NotRegistered));
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), before + 1) << "not exactly one request";
        const auto lines = split(requests.back().bytes, "\r\n");
        ASSERT_EQ(lines.size(), 7u);  // request line, four headers, empty line, end
        EXPECT_EQ(lines[1], "Content-Type: text/html");
        EXPECT_EQ(lines[2], "Host: check.service.example");
        EXPECT_EQ(lines[3], "Accept: text/html, */*");
        EXPECT_EQ(lines[4], "User-Agent: Mozilla/3.0 (compatible; Indy Library)");
        const auto words = split(lines[0], " ");
        // A raw space in the label would make a fourth word, and a raw '&' or '?' would raise the
        // counts checked below.
        ASSERT_EQ(words.size(), 3u) << lines[0];
        EXPECT_EQ(words[0], "GET");
        EXPECT_EQ(words[2], "HTTP/1.1");
        const auto query = split(words[1], "?");
        ASSERT_EQ(query.size(), 2u);
        const auto parameters = split(query[1], "&");
        ASSERT_EQ(parameters.size(), 3u) << words[1];
        EXPECT_EQ(parameters[0].substr(0, 7), "domain=");
        EXPECT_EQ(percentDecode(parameters[0].substr(7)), label);
        EXPECT_EQ(parameters[1], "big5=n");
        EXPECT_EQ(parameters[2], "com=yes");
    }
}

// Any host box text that is not a plain host name fails the check before a connection is
// tried, and proxy variables in the environment are never used, with or without a proxy.
TEST(Security, ProxyHostBoxTextsThatAreNotHostNamesNeverConnect) {
    RawServer server;
    RawServer proxy;
    RawServer trap;
    const ProxyEnvironment environment("http://" + trap.address());
    CurlHttpClient client{{kLimit, server.address()}};
    const std::string port = std::to_string(proxy.port());

    // The hosts carry or are paired with the proxy's real port, so a text accepted by mistake
    // could reach a listening server and be counted. A single blank is a bad host here, while the
    // empty host used further down means a direct connection.
    std::vector<std::string> hosts = {
        " ",
        "\t",
        "127.0.0.1 ",
        " 127.0.0.1",
        "127.0.0.1:" + port,
        "localhost:" + port,
        "user@127.0.0.1",
        "user:pw@127.0.0.1",
        "http://127.0.0.1",
        "http://127.0.0.1:" + port + "/",
        "socks4://127.0.0.1",
        "socks5h://127.0.0.1",
        "127.0.0.1/",
        "127.0.0.1/path",
        "[::1]",
        "::1",
        "127.0.0.1\r\nX: 1",
        std::string("127.0.0.1\0", 10),
        "\xD6\xD0\xCE\xC4.example",
        "127..0.0.1",
        ".127.0.0.1",
        std::string(300, 'a'),
    };
    for (int byte = 0; byte < 256; ++byte) {
        const char c = static_cast<char>(byte);
        // 64 of the 256 byte values may stand in a host name; the other 192 are tried at the
        // front, in the middle and at the end of an address, which adds 576 texts.
        const bool hostByte = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                              (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!hostByte) {
            hosts.push_back(std::string(1, c) + "127.0.0.1");
            hosts.push_back("127.0" + std::string(1, c) + ".0.1");
            hosts.push_back("127.0.0.1" + std::string(1, c));
        }
    }
    for (const std::string& host : hosts) {
        const CheckOutcome outcome = checkAvailability(client, "abc", 0, host, port, kBase);
        EXPECT_EQ(outcome.line, resultLine("abc", 0, CheckVerdict::QueryFailed)) << host;
        EXPECT_EQ(outcome.fetch.error, FetchError::BadProxyHost) << host;
    }
    EXPECT_EQ(proxy.connections(), 0);
    EXPECT_EQ(server.connections(), 0);

    // The same client still goes direct, and through a real host name, without the trap.
    server.enqueue(okReply(kMarker));
    proxy.enqueue(okReply(kMarker));
    EXPECT_EQ(checkAvailability(client, "abc", 0, "", port, kBase).verdict,
              CheckVerdict::NotRegistered);
    EXPECT_EQ(checkAvailability(client, "abc", 0, "127.0.0.1", port, kBase).verdict,
              CheckVerdict::NotRegistered);
    EXPECT_EQ(server.connections(), 1);
    EXPECT_EQ(proxy.connections(), 1);
    EXPECT_EQ(trap.connections(), 0);
}

// Cookies live in the client's memory only: they go to the host that set them and nowhere
// else, no file appears in the working or home folder, and a new client starts without them.
TEST(Security, CookiesStayInTheClientsMemory) {
    const auto folder = std::filesystem::temp_directory_path() /
                        ("domainreg-cookies-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(folder);
    // Copied before setenv, which may invalidate the pointer getenv returned; afterwards home
    // serves only to tell whether HOME was set.
    const char* home = std::getenv("HOME");
    const std::string previousHome = home != nullptr ? home : "";
    setenv("HOME", folder.c_str(), 1);

    RawServer server;
    {
        CurlHttpClient client{{kLimit, server.address()}};
        // sid has no Domain and belongs to the exact host, while wide belongs to service.example
        // and its subdomains. check.service.example gets both back; other.example matches neither.
        server.enqueue(okReply("x",
                               "Set-Cookie: sid=1; Path=/\r\n"
                               "Set-Cookie: wide=2; Domain=service.example; Path=/\r\n"));
        server.enqueue(okReply("x"));
        server.enqueue(okReply("x"));
        checkAvailability(client, "abc", 0, "", "", kBase);
        checkAvailability(client, "abc", 0, "", "", kBase);
        EXPECT_NE(server.requests().back().bytes.find("\r\nCookie: sid=1; wide=2\r\n"),
                  std::string::npos);
        // A service on another host gets none of them.
        checkAvailability(client, "abc", 0, "", "", "http://other.example");
        EXPECT_EQ(server.requests().back().bytes.find("Cookie"), std::string::npos);
        EXPECT_NE(server.requests().back().bytes.find("Host: other.example\r\n"),
                  std::string::npos);
    }
    // The first client is already destroyed at the end of the block, so a cookie seen here could
    // only have come from something it left behind.
    CurlHttpClient nextRun{{kLimit, server.address()}};
    server.enqueue(okReply("x"));
    checkAvailability(nextRun, "abc", 0, "", "", kBase);
    EXPECT_EQ(server.requests().back().bytes.find("Cookie"), std::string::npos);

    // Checked while the folder is still both the working folder and HOME; the process then leaves
    // the folder before it is removed.
    EXPECT_TRUE(std::filesystem::is_empty(folder)) << "a file was written";
    std::filesystem::current_path(previous);
    if (home != nullptr) {
        setenv("HOME", previousHome.c_str(), 1);
    }
    std::filesystem::remove_all(folder);
}
