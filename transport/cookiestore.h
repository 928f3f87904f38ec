#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace domainreg {

// The client's in-memory cookie store. It is never written anywhere and ends with its owner.
// Times are seconds since the epoch, passed in so that expiry is testable.
class CookieStore {
public:
    // Bounds against a server that sends huge or endless cookies.
    static constexpr std::size_t kMaxCookies = 64;
    static constexpr std::size_t kMaxCookieBytes = 4096;

    // Takes the value of one Set-Cookie or Set-Cookie2 header of a reply to `requestHost` for
    // `requestPath`. A cookie replaces a stored one with the same name and domain; an expired
    // one removes it. Malformed cookies and cookies for other domains are ignored.
    void store(std::string_view setCookie, std::string_view requestHost,
               std::string_view requestPath, std::int64_t now);

    // The Cookie header value for a request to `host` for `requestPath`: the stored cookies
    // whose domain matches, whose path is empty or a prefix of the request's directory, which
    // are not secure and not empty, more specific paths first. Empty when none match.
    std::string cookieHeader(std::string_view host, std::string_view requestPath, std::int64_t now);

    std::size_t size() const { return m_cookies.size(); }

private:
    struct Cookie {
        std::string name;
        std::string value;
        std::string domain;  // lower case, no leading dot
        std::string path;
        bool hostOnly = true;
        bool secure = false;
        std::optional<std::int64_t> expires;
        std::uint64_t serial = 0;  // order of arrival
    };

    void dropExpired(std::int64_t now);

    std::vector<Cookie> m_cookies;
    std::uint64_t m_nextSerial = 0;
};

}  // namespace domainreg
