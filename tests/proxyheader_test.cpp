// The PROXY protocol header, text and binary, as the daemon reads it from a trusted peer's
// first bytes: what it says, how long it is, and every way it can be short, wrong or absent.
#include "service/proxyheader.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

namespace {

using domainreg::service::kProxyBinaryMax;
using domainreg::service::parseProxyHeader;
using domainreg::service::ProxyHeader;
using Kind = ProxyHeader::Kind;

// The length is given because the fifth byte is a NUL. Built from the literal alone, the string
// would stop after four bytes, and the headers made from it would lose the rest of the signature.
const std::string kMagic("\r\n\r\n\0\r\nQUIT\n", 12);

// A binary header: version and command byte, family and transport byte, then `body` with its
// length in front.
std::string binary(unsigned char command, unsigned char family, const std::string& body) {
    // The 12 signature bytes plus the four appended below make a fixed part of 16, so the header
    // is 16 + body.size() bytes long: 28 with kInetBlock, 52 with kInet6Block, 232 with the 216
    // zero bytes of the Unix row.
    std::string bytes = kMagic;
    bytes += char(command);
    bytes += char(family);
    // The length goes high byte first. A body of 216 bytes is written as 0x00 0xd8. Two bytes hold
    // at most 65535, so a longer body would be announced with a wrong length.
    bytes += char(body.size() >> 8);
    bytes += char(body.size() & 0xff);
    return bytes + body;
}

// 203.0.113.9:51000 to 10.0.0.1:8341.
const std::string kInetBlock("\xcb\x00\x71\x09\x0a\x00\x00\x01\xc7\x38\x20\x95", 12);
// 2001:db8::7:443 to ::1:8341.
const std::string kInet6Block = std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') +
                                "\x07" + std::string(15, '\0') + "\x01" + "\x01\xbb\x20\x95";

// The members after `kind` have defaults, so a row for Incomplete, Invalid or NotProxy stops
// there.
struct Case {
    const char* what;
    std::string bytes;
    Kind kind;
    // Counts the header alone, not what follows it in `bytes`: the tcp4 row appends a request line
    // and still expects kTcp4.size(), which is 44.
    std::size_t length = 0;   // Local and Client
    const char* client = "";  // Client: the address as inet_ntop writes it
    unsigned port = 0;
};

// The table below is built from this string and the binary blocks during dynamic initialisation,
// which runs in order of definition, so they have to stay above it.
const std::string kTcp4 = "PROXY TCP4 203.0.113.9 10.0.0.1 51000 8341\r\n";

const Case kCases[] = {
    // Text.
    {"tcp4", kTcp4 + "GET / HTTP/1.1\r\n", Kind::Client, kTcp4.size(), "203.0.113.9", 51000},
    {"tcp6", "PROXY TCP6 2001:db8::7 ::1 443 8341\r\n", Kind::Client, 37, "2001:db8::7", 443},
    {"unknown", "PROXY UNKNOWN\r\n", Kind::Local, 15},
    {"unknown with addresses", "PROXY UNKNOWN ffff::1 ::1 1 2\r\nGET", Kind::Local, 31},
    {"longest text",
     "PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff "
     "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535 65535\r\n",
     Kind::Client, 104, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535},
    {"nothing yet", "", Kind::Incomplete},
    {"magic's beginning", "PROX", Kind::Incomplete},
    {"line's beginning", "PROXY TCP4 203.0.113.9 10.0.0", Kind::Incomplete},
    {"no line end in 107 bytes", "PROXY UNKNOWN " + std::string(100, 'x'), Kind::Invalid},
    {"bare line feed", "PROXY TCP4 203.0.113.9 10.0.0.1 51000 8341\n", Kind::Invalid},
    {"unknown protocol", "PROXY UDP4 203.0.113.9 10.0.0.1 51000 8341\r\n", Kind::Invalid},
    {"IPv6 as TCP4", "PROXY TCP4 2001:db8::7 ::1 443 8341\r\n", Kind::Invalid},
    {"IPv4 as TCP6", "PROXY TCP6 203.0.113.9 10.0.0.1 51000 8341\r\n", Kind::Invalid},
    {"bad address", "PROXY TCP4 203.0.113.999 10.0.0.1 51000 8341\r\n", Kind::Invalid},
    {"port too big", "PROXY TCP4 203.0.113.9 10.0.0.1 65536 8341\r\n", Kind::Invalid},
    {"port with a leading zero", "PROXY TCP4 203.0.113.9 10.0.0.1 080 8341\r\n", Kind::Invalid},
    {"destination port with a leading zero", "PROXY TCP4 203.0.113.9 10.0.0.1 56324 08341\r\n",
     Kind::Invalid},
    {"port not a number", "PROXY TCP4 203.0.113.9 10.0.0.1 -1 8341\r\n", Kind::Invalid},
    {"field missing", "PROXY TCP4 203.0.113.9 10.0.0.1 51000\r\n", Kind::Invalid},
    {"field too many", "PROXY TCP4 203.0.113.9 10.0.0.1 51000 8341 1\r\n", Kind::Invalid},
    {"double space", "PROXY TCP4  203.0.113.9 10.0.0.1 51000 8341\r\n", Kind::Invalid},
    {"nothing after the magic", "PROXY \r\n", Kind::Invalid},
    // Not a header: the connection's own bytes.
    {"a request", "GET /healthz HTTP/1.1\r\n", Kind::NotProxy},
    {"a WebDAV verb close to it", "PROPFIND / HTTP/1.1\r\n", Kind::NotProxy},
    {"lower case", "proxy TCP4 203.0.113.9 10.0.0.1 1 2\r\n", Kind::NotProxy},
    {"binary magic gone wrong", std::string("\r\n\r\nX", 5), Kind::NotProxy},
    // Binary.
    {"v2 inet", binary(0x21, 0x11, kInetBlock) + "GET", Kind::Client, 28, "203.0.113.9", 51000},
    {"v2 inet6", binary(0x21, 0x21, kInet6Block), Kind::Client, 52, "2001:db8::7", 443},
    {"v2 extensions skipped", binary(0x21, 0x11, kInetBlock + std::string("\x04\x00\x01x", 4)),
     Kind::Client, 32, "203.0.113.9", 51000},
    {"v2 local", binary(0x20, 0x00, ""), Kind::Local, 16},
    {"v2 local with addresses", binary(0x20, 0x11, kInetBlock), Kind::Local, 28},
    {"v2 unspecified family", binary(0x21, 0x00, ""), Kind::Local, 16},
    {"v2 unix", binary(0x21, 0x31, std::string(216, '\0')), Kind::Local, 232},
    {"v2 fixed part short", kMagic + "\x21", Kind::Incomplete},
    {"v2 addresses short", binary(0x21, 0x11, kInetBlock).substr(0, 20), Kind::Incomplete},
    {"v2 version 1", binary(0x11, 0x11, kInetBlock), Kind::Invalid},
    {"v2 unknown command", binary(0x22, 0x11, kInetBlock), Kind::Invalid},
    {"v2 unknown family", binary(0x21, 0x41, kInetBlock), Kind::Invalid},
    {"v2 unknown transport", binary(0x21, 0x13, kInetBlock), Kind::Invalid},
    {"v2 inet block too short", binary(0x21, 0x11, kInetBlock.substr(0, 11)), Kind::Invalid},
    {"v2 inet6 block too short", binary(0x21, 0x21, kInetBlock), Kind::Invalid},
    {"v2 too long", binary(0x21, 0x11, std::string(kProxyBinaryMax, 'x')).substr(0, 16),
     Kind::Invalid},
};

TEST(ProxyHeader, EachHeaderIsReadOrRefused) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        const ProxyHeader header = parseProxyHeader(c.bytes);
        EXPECT_EQ(header.kind, c.kind);
        // A length is compared just for the two kinds that have a header to skip; for the others
        // the test makes no demand on the field.
        if (c.kind == Kind::Local || c.kind == Kind::Client) {
            EXPECT_EQ(header.length, c.length);
        }
        if (c.kind == Kind::Client) {
            char text[INET6_ADDRSTRLEN] = "";
            // The address is handed over as raw bytes in network order. inet_ntop reads 4 of them
            // for AF_INET and 16 for AF_INET6, so `ipv6` must match what the parser stored.
            inet_ntop(header.ipv6 ? AF_INET6 : AF_INET, header.address.data(), text, sizeof text);
            EXPECT_STREQ(text, c.client);
            // The port is a plain number in host order: the block's bytes c7 38 must arrive as
            // 0xc738, which is 51000.
            EXPECT_EQ(header.port, c.port);
        }
    }
}

// Every prefix of a good header asks for more bytes, so a header split across reads is
// waited for, never taken for the connection's own bytes.
TEST(ProxyHeader, EveryPrefixOfAHeaderWaitsForMore) {
    for (const std::string& whole : {kTcp4, binary(0x21, 0x21, kInet6Block)}) {
        // Starts at 0, where nothing has arrived, and stops one short of the whole, which would be
        // Client. The text header thus also gets cut between its CR and LF.
        for (std::size_t size = 0; size < whole.size(); ++size) {
            SCOPED_TRACE(size);
            EXPECT_EQ(parseProxyHeader(whole.substr(0, size)).kind, Kind::Incomplete);
        }
    }
}

}  // namespace
