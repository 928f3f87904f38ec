#include "service/proxyheader.h"

#include <arpa/inet.h>

#include <algorithm>
#include <string>

#include "core/asciitext.h"

namespace domainreg::service {

namespace {

using Kind = ProxyHeader::Kind;

constexpr std::string_view kTextMagic = "PROXY ";
// The length is given because the magic holds a zero byte; a view built from the bare literal
// would end there, after four bytes.
constexpr std::string_view kBinaryMagic{"\r\n\r\n\0\r\nQUIT\n", 12};
constexpr std::size_t kBinaryFixed = 16;  // magic, version and command, family, length

// Address bytes a binary header carries for each family (source and destination, then both
// ports for the IP ones).
constexpr std::size_t kInetBlock = 12;
constexpr std::size_t kInet6Block = 36;
constexpr std::size_t kUnixBlock = 216;

ProxyHeader of(Kind kind, std::size_t length = 0) {
    ProxyHeader header;
    header.kind = kind;
    header.length = length;
    return header;
}

// Whether `bytes` begins as `magic` does, as far as either goes.
bool startsAs(std::string_view bytes, std::string_view magic) {
    const std::size_t common = std::min(bytes.size(), magic.size());
    return bytes.substr(0, common) == magic.substr(0, common);
}

// A port of the text form: 1 to 65535 in decimal, without a leading zero ("080" is refused,
// as the PROXY protocol's own text says).
bool parsePort(std::string_view text, std::uint16_t* port) {
    if (text.size() > 1 && text.front() == '0') {
        return false;
    }
    const auto value = domainreg::parsePort(text);
    if (!value) {
        return false;
    }
    *port = static_cast<std::uint16_t>(*value);
    return true;
}

bool parseAddress(std::string_view text, bool ipv6, std::uint8_t* out) {
    if (text.empty() || text.size() >= 46) {
        return false;
    }
    // inet_pton reads up to a terminating zero, which a view into the header lacks. The limit
    // above admits 45 characters, the longest text form of an IPv6 address.
    const std::string copy(text);
    return inet_pton(ipv6 ? AF_INET6 : AF_INET, copy.c_str(), out) == 1;
}

// "PROXY TCP4 SRC DST SPORT DPORT\r\n", "PROXY TCP6 ...", "PROXY UNKNOWN ...\r\n".
ProxyHeader parseText(std::string_view bytes) {
    const std::string_view window = bytes.substr(0, kProxyTextMax);
    const std::size_t lineEnd = window.find('\n');
    if (lineEnd == std::string_view::npos) {
        // Below 107 bytes the line end may still come; with 107 in hand and none among them, the
        // line is too long.
        return of(window.size() < kProxyTextMax ? Kind::Incomplete : Kind::Invalid);
    }
    if (lineEnd == 0 || window[lineEnd - 1] != '\r') {
        return of(Kind::Invalid);
    }
    const std::size_t length = lineEnd + 1;
    // The subtraction cannot wrap: the six bytes of the magic come before the CR, so lineEnd is at
    // least 7.
    std::string_view rest = window.substr(kTextMagic.size(), lineEnd - 1 - kTextMagic.size());
    std::string_view fields[5];
    std::size_t count = 0;
    while (count < 5) {
        const std::size_t space = rest.find(' ');
        fields[count++] = rest.substr(0, space);
        if (space == std::string_view::npos) {
            rest = {};
            break;
        }
        rest.remove_prefix(space + 1);
        if (fields[0] == "UNKNOWN") {
            break;  // whatever follows is not to be read
        }
    }
    if (fields[0] == "UNKNOWN") {
        return of(Kind::Local, length);
    }
    const bool ipv6 = fields[0] == "TCP6";
    if ((!ipv6 && fields[0] != "TCP4") || count != 5 || !rest.empty()) {
        return of(Kind::Invalid);
    }
    ProxyHeader header = of(Kind::Client, length);
    header.ipv6 = ipv6;
    std::array<std::uint8_t, 16> destination{};
    std::uint16_t destinationPort = 0;
    if (!parseAddress(fields[1], ipv6, header.address.data()) ||
        !parseAddress(fields[2], ipv6, destination.data()) || !parsePort(fields[3], &header.port) ||
        !parsePort(fields[4], &destinationPort)) {
        return of(Kind::Invalid);
    }
    return header;
}

// The binary form: magic, version 2 with LOCAL or PROXY, family and transport, length, then
// the addresses and extensions (skipped).
ProxyHeader parseBinary(std::string_view bytes) {
    if (bytes.size() < kBinaryFixed) {
        return of(Kind::Incomplete);
    }
    const auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(bytes[at]); };
    const unsigned version = byte(12) >> 4, command = byte(12) & 0xf;
    const unsigned family = byte(13) >> 4, transport = byte(13) & 0xf;
    // The length is big-endian: bytes 0x00 0x0C give 16 + 12 = 28, the size of an IPv4 header
    // without extensions.
    const std::size_t length = kBinaryFixed + (std::size_t(byte(14)) << 8 | byte(15));
    // Checked before the rest has arrived, so a bad header is refused at 16 bytes. It also bounds
    // family to 3 before it indexes kBlocks.
    if (version != 2 || command > 1 || family > 3 || transport > 2) {
        return of(Kind::Invalid);
    }
    if (length > kProxyBinaryMax) {
        return of(Kind::Invalid);
    }
    if (bytes.size() < length) {
        return of(Kind::Incomplete);
    }
    const std::size_t block = length - kBinaryFixed;
    constexpr std::size_t kBlocks[] = {0, kInetBlock, kInet6Block, kUnixBlock};
    if (block < kBlocks[family]) {
        return of(Kind::Invalid);
    }
    // LOCAL is the balancer speaking for itself (its health checks): its address is the peer's.
    if (command == 0 || family == 0 || family == 3) {
        return of(Kind::Local, length);
    }
    ProxyHeader header = of(Kind::Client, length);
    header.ipv6 = family == 2;
    const std::size_t size = header.ipv6 ? 16 : 4;
    std::copy_n(bytes.begin() + kBinaryFixed, size, header.address.begin());
    // The source port follows both addresses: at 16 + 8 = 24 for IPv4, at 16 + 32 = 48 for IPv6.
    // The block check above ensures that its two bytes are there.
    const std::size_t portAt = kBinaryFixed + 2 * size;
    header.port = static_cast<std::uint16_t>(byte(portAt) << 8 | byte(portAt + 1));
    return header;
}

}  // namespace

ProxyHeader parseProxyHeader(std::string_view bytes) {
    if (bytes.empty()) {
        return of(Kind::Incomplete);
    }
    if (startsAs(bytes, kTextMagic)) {
        return bytes.size() < kTextMagic.size() ? of(Kind::Incomplete) : parseText(bytes);
    }
    // The two magics differ in their first byte, so at most one can match. "P" alone is
    // Incomplete, while "PO" is already NotProxy.
    if (startsAs(bytes, kBinaryMagic)) {
        return parseBinary(bytes);
    }
    return of(Kind::NotProxy);
}

}  // namespace domainreg::service
