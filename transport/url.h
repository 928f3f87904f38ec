#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace domainreg {

// An http URL split into the parts the request needs. The fragment is dropped.
struct HttpUrl {
    std::string host;
    int port = 80;
    std::string pathAndQuery;  // origin-form request target, starts with '/'

    // "host" for port 80, else "host:port": the Host header value.
    std::string hostHeader() const;
    // "http://host:port": the absolute-form prefix, port always written.
    std::string origin() const;
};

// Splits "http://host[:port][/path][?query][#fragment]". nullopt for another scheme, a host
// that is not a plain host name, or a bad port.
std::optional<HttpUrl> splitHttpUrl(std::string_view url);

}  // namespace domainreg
