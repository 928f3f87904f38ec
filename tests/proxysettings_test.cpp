/*
 * Checks how port text becomes a 32-bit number, how a host and port entry update the proxy
 * settings, which strings pass as plain host names, and how an http URL is split into host, port
 * and target. The tests are tables of input and expected result, mostly compared with EXPECT so
 * that one bad row does not hide the next. The rows are independent except in the settings test,
 * where one object is carried through the steps and their order matters.
 */
#include <gtest/gtest.h>

#include <limits>

#include "transport/proxysettings.h"
#include "transport/url.h"

using namespace domainreg;

TEST(PortConversion, AcceptsDecimalAndHexForms) {
    struct Case {
        const char* text;
        std::optional<std::int32_t> value;
    };
    // Decimal text must fit a signed 32-bit value, while hex digits fill the 32 bits as a pattern:
    // $FFFFFFFF is -1, and a minus sign then negates it to 1. Negating $80000000 wraps back to the
    // minimum. Leading zeros do not count towards the width. Blanks may lead, but a tab, a
    // trailing blank or a blank after the sign is refused.
    const Case cases[] = {
        {"8080", 8080},
        {" 8080", 8080},
        {"    8080", 8080},
        {"+8080", 8080},
        {"-8080", -8080},
        {"$1F90", 8080},
        {"x1F90", 8080},
        {"X1f90", 8080},
        {"0x1F90", 8080},
        {"0X1F90", 8080},
        {"-$1F90", -8080},
        {" +0x1F90", 8080},
        {"$00000000001F90", 8080},
        {"0008080", 8080},
        {"0", 0},
        {"$FFFFFFFF", -1},
        {"$80000000", std::numeric_limits<std::int32_t>::min()},
        {"-$80000000", std::numeric_limits<std::int32_t>::min()},
        {"-$FFFFFFFF", 1},
        {"2147483647", 2147483647},
        {"-2147483648", std::numeric_limits<std::int32_t>::min()},
        // Failures.
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"$100000000", std::nullopt},
        {"8080 ", std::nullopt},
        {"8080a", std::nullopt},
        {"letters", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"\t8080", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-1", std::nullopt},
        {"$", std::nullopt},
        {"0x", std::nullopt},
        {"$G", std::nullopt},
        {"- 1", std::nullopt},
        {"1 2", std::nullopt},
        {"$ 1", std::nullopt},
        {"0x-1", std::nullopt},
        {"8e3", std::nullopt},
        {"8,080", std::nullopt},
        {"\xEF\xBC\x98", std::nullopt},  // a full-width digit
    };
    for (const Case& c : cases) {
        // The quotes in the message make leading and trailing blanks visible.
        EXPECT_EQ(convertPortText(c.text), c.value) << '"' << c.text << '"';
    }
}

TEST(ProxyBoxes, HostTakenAsIsAndEmptyPortKeepsThePrevious) {
    ProxySettings settings;
    EXPECT_EQ(settings.port, 0);
    struct Step {
        const char* host;
        const char* port;
        const char* wantHost;
        std::int32_t wantPort;
    };
    // An empty port leaves the stored number alone, while unreadable text sets it to 0. So the
    // empty port after "letters" yields 0 and not the earlier 8080; moving a row changes what
    // later rows must expect.
    const Step steps[] = {
        {"proxy.example", "", "proxy.example", 0},  // first check: never set
        {"proxy.example", "8080", "proxy.example", 8080},
        {" proxy.example ", "", " proxy.example ", 8080},  // not trimmed; port kept
        {"", "", "", 8080},
        {"proxy.example", "letters", "proxy.example", 0},
        {"proxy.example", "", "proxy.example", 0},
        {"proxy.example", "$FFFFFFFF", "proxy.example", -1},
    };
    for (const Step& s : steps) {
        applyProxyBoxes(settings, s.host, s.port);
        EXPECT_EQ(settings.host, s.wantHost);
        EXPECT_EQ(settings.port, s.wantPort) << s.host << "/" << s.port;
    }
}

TEST(HostName, OnlyPlainNamesAndAddresses) {
    for (const char* good : {"proxy", "proxy.example", "127.0.0.1", "a-b.c-d.example",
                             "proxy.example.", "XN--FIQS8S.example"}) {
        EXPECT_TRUE(isPlainHostName(good)) << good;
    }
    // Schemes, credentials, ports, paths and IPv6 brackets are refused, as are control characters
    // and bytes outside ASCII. One final dot is accepted above, but an empty label elsewhere is
    // not.
    for (const char* bad : {"",
                            " ",
                            "   ",
                            " proxy",
                            "proxy ",
                            "proxy:8080",
                            "user@proxy",
                            "user:pw@proxy",
                            "http://proxy",
                            "socks4://proxy",
                            "proxy/path",
                            "proxy?x",
                            "proxy#x",
                            "[::1]",
                            "a..b",
                            ".proxy",
                            ".",
                            "pro\txy",
                            "pro\nxy",
                            "proxy%2e",
                            "\xD6\xD0\xCE\xC4.example"}) {
        EXPECT_FALSE(isPlainHostName(bad)) << '"' << bad << '"';
    }
    // 63 octets is the longest label DNS allows, so the two lines stand on either side of that
    // limit.
    EXPECT_FALSE(isPlainHostName(std::string(64, 'a') + ".example"));
    EXPECT_TRUE(isPlainHostName(std::string(63, 'a') + ".example"));
}

TEST(HttpUrl, SplitsOriginAndTarget) {
    struct Case {
        const char* url;
        const char* host;
        int port;
        const char* target;
    };
    // A missing port becomes 80 and a missing path "/", which is also put before a bare query:
    // "?q=1" becomes "/?q=1". The fragment is dropped, since it is not sent to a server.
    const Case cases[] = {
        {"http://svc.example/cgi-bin/Check.cgi?domain=a&b=yes", "svc.example", 80,
         "/cgi-bin/Check.cgi?domain=a&b=yes"},
        {"HTTP://svc.example:8080/x#frag", "svc.example", 8080, "/x"},
        {"http://svc.example", "svc.example", 80, "/"},
        {"http://svc.example?q=1", "svc.example", 80, "/?q=1"},
    };
    for (const Case& c : cases) {
        const auto url = splitHttpUrl(c.url);
        // Asserted, because the lines below dereference the result.
        ASSERT_TRUE(url) << c.url;
        EXPECT_EQ(url->host, c.host);
        EXPECT_EQ(url->port, c.port);
        EXPECT_EQ(url->pathAndQuery, c.target);
    }
    for (const char* bad : {"https://svc.example/", "svc.example/x", "http://", "http://a b/",
                            "http://svc.example:0/", "http://svc.example:65536/",
                            "http://u@svc.example/", "http://svc.example:/"}) {
        EXPECT_FALSE(splitHttpUrl(bad)) << bad;
    }
    // The Host header leaves out the default port 80 and keeps 81, while origin() spells out :80.
    EXPECT_EQ(splitHttpUrl("http://svc.example/")->hostHeader(), "svc.example");
    EXPECT_EQ(splitHttpUrl("http://svc.example:81/")->hostHeader(), "svc.example:81");
    EXPECT_EQ(splitHttpUrl("http://svc.example/")->origin(), "http://svc.example:80");
}
