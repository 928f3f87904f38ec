#include "transport/url.h"

#include <algorithm>

#include "core/asciitext.h"
#include "transport/proxysettings.h"

namespace domainreg {

std::string HttpUrl::hostHeader() const {
    return port == 80 ? host : host + ":" + std::to_string(port);
}

std::string HttpUrl::origin() const {
    return "http://" + host + ":" + std::to_string(port);
}

std::optional<HttpUrl> splitHttpUrl(std::string_view url) {
    constexpr std::string_view kScheme = "http://";
    if (!equalsIgnoringAsciiCase(url.substr(0, kScheme.size()), kScheme)) {
        return std::nullopt;
    }
    url.remove_prefix(kScheme.size());
    url = url.substr(0, url.find('#'));

    const std::size_t authorityEnd = std::min(url.find('/'), url.find('?'));
    std::string_view authority = url.substr(0, authorityEnd);
    const std::string_view rest =
        authorityEnd == std::string_view::npos ? std::string_view{} : url.substr(authorityEnd);

    HttpUrl parts;
    if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
        const auto port = parsePort(authority.substr(colon + 1));
        if (!port) {
            return std::nullopt;
        }
        parts.port = *port;
        authority = authority.substr(0, colon);
    }
    if (!isPlainHostName(authority)) {
        return std::nullopt;
    }
    parts.host.assign(authority);
    if (rest.empty() || rest.front() != '/') {
        parts.pathAndQuery = "/";
    }
    parts.pathAndQuery.append(rest);
    return parts;
}

}  // namespace domainreg
