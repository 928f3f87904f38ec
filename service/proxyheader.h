#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

// The PROXY protocol header a balancer (HAProxy's send-proxy / send-proxy-v2) puts before a
// connection's own bytes to say whose connection it is: read from the connection's first
// bytes, whatever follows the header is left alone.
namespace domainreg::service {

struct ProxyHeader {
    enum class Kind {
        Incomplete,  // a header's beginning; more bytes decide
        NotProxy,    // no header at all: the bytes are the connection's own
        Invalid,     // a header, malformed or too long
        Local,       // a header that names no client (LOCAL, UNKNOWN, no address family)
        Client,      // a header naming the client: address and port below
    };
    Kind kind = Kind::Incomplete;
    std::size_t length = 0;  // bytes the header takes (Local, Client)
    bool ipv6 = false;
    std::array<std::uint8_t, 16> address{};  // network order; the first 4 for IPv4
    std::uint16_t port = 0;
};

// A text header is at most this long, its line end included.
inline constexpr std::size_t kProxyTextMax = 107;
// A binary header is at most this long: its 16 fixed bytes, its addresses and whatever
// extensions follow them. A longer one is Invalid.
inline constexpr std::size_t kProxyBinaryMax = 1024;

// Classifies the first bytes a connection sent.
ProxyHeader parseProxyHeader(std::string_view bytes);

}  // namespace domainreg::service
