// Any first bytes of a connection are classified without a crash, and a header that is read
// is read consistently: it fits in what was sent and in its form's bound, it is whole on its
// own (the bytes after it change nothing), and every shorter prefix of it asks for more.
#include <cstdint>
#include <string_view>

#include "fuzz/require.h"
#include "service/proxyheader.h"

namespace {

using domainreg::service::parseProxyHeader;
using domainreg::service::ProxyHeader;
using Kind = ProxyHeader::Kind;

bool sameHeader(const ProxyHeader& a, const ProxyHeader& b) {
    return a.kind == b.kind && a.length == b.length && a.ipv6 == b.ipv6 && a.address == b.address &&
           a.port == b.port;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const ProxyHeader header = parseProxyHeader(bytes);
    if (header.kind != Kind::Local && header.kind != Kind::Client) {
        return 0;
    }
    require(header.length >= 15 && header.length <= size);
    if (bytes.front() == 'P') {
        require(header.length <= domainreg::service::kProxyTextMax);
        require(bytes.substr(header.length - 2, 2) == "\r\n");
    } else {
        require(header.length <= domainreg::service::kProxyBinaryMax);
    }
    require(sameHeader(parseProxyHeader(bytes.substr(0, header.length)), header));
    for (const std::size_t shorter : {std::size_t(0), header.length / 2, header.length - 1}) {
        require(parseProxyHeader(bytes.substr(0, shorter)).kind == Kind::Incomplete);
    }
    return 0;
}
