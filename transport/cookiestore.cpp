#include "transport/cookiestore.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "core/asciitext.h"

namespace domainreg {

namespace {

// host equals domain, or ends with "." + domain.
bool domainMatches(std::string_view host, std::string_view domain) {
    if (host == domain) {
        return true;
    }
    return host.size() > domain.size() && host.ends_with(domain) &&
           host[host.size() - domain.size() - 1] == '.';
}

// The request path up to and including its last '/': "/cgi-bin/" for "/cgi-bin/Check.cgi?x".
std::string_view requestDirectory(std::string_view path) {
    // The query is cut off first, since a '/' inside it would otherwise be taken for the last one
    // of the path.
    path = path.substr(0, path.find('?'));
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view("/") : path.substr(0, slash + 1);
}

}  // namespace

void CookieStore::store(std::string_view setCookie, std::string_view requestHost,
                        std::string_view requestPath, std::int64_t now) {
    if (setCookie.size() > kMaxCookieBytes) {
        return;
    }
    const std::string host = asciiLowered(requestHost);
    std::string_view pair = setCookie.substr(0, setCookie.find(';'));
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) {
        return;
    }
    Cookie cookie;
    cookie.name = trimBlanks(pair.substr(0, eq));
    cookie.value = trimBlanks(pair.substr(eq + 1));
    const auto control = [](char c) { return (c >= 0 && c < 0x20) || c == 0x7F; };
    if (cookie.name.empty() || std::any_of(setCookie.begin(), setCookie.end(), control)) {
        return;  // control bytes would end up in our own request headers
    }
    cookie.domain = host;
    // Default path: the request's directory without its trailing slash.
    const std::string_view directory = requestDirectory(requestPath);
    cookie.path = directory.size() > 1 ? directory.substr(0, directory.size() - 1) : directory;

    std::optional<std::int64_t> maxAge;
    std::size_t pos = pair.size();
    while (pos < setCookie.size()) {
        ++pos;  // skip ';'
        const std::size_t end = std::min(setCookie.find(';', pos), setCookie.size());
        const std::string_view attribute = setCookie.substr(pos, end - pos);
        pos = end;
        const std::size_t aeq = attribute.find('=');
        const std::string_view name = trimBlanks(attribute.substr(0, aeq));
        const std::string_view value = aeq == std::string_view::npos
                                           ? std::string_view{}
                                           : trimBlanks(attribute.substr(aeq + 1));

        if (equalsIgnoringAsciiCase(name, "secure")) {
            cookie.secure = true;
        } else if (equalsIgnoringAsciiCase(name, "domain") && !value.empty()) {
            std::string_view domain = value;
            if (domain.front() == '.') {
                domain.remove_prefix(1);
            }
            cookie.domain = asciiLowered(domain);
            cookie.hostOnly = false;
        } else if (equalsIgnoringAsciiCase(name, "path")) {
            if (!value.empty() && value.front() == '/') {
                cookie.path = value;
            }
        } else if (equalsIgnoringAsciiCase(name, "max-age") && !value.empty()) {
            std::int64_t seconds = 0;
            const char* first = value.data() + (value.front() == '+' ? 1 : 0);
            const auto [ptr, ec] = std::from_chars(first, value.data() + value.size(), seconds);
            if (ptr == value.data() + value.size()) {
                if (ec == std::errc::result_out_of_range) {
                    seconds = value.front() == '-' ? -1 : std::numeric_limits<std::int32_t>::max();
                } else if (ec != std::errc{}) {
                    continue;
                }
                maxAge = seconds;
            }
        } else if (equalsIgnoringAsciiCase(name, "expires") && !value.empty() && !cookie.expires) {
            const std::string date(value);
            const time_t when = curl_getdate(date.c_str(), nullptr);
            if (when != -1) {
                cookie.expires = static_cast<std::int64_t>(when);
            }
        }
    }
    if (maxAge) {
        cookie.expires = *maxAge <= 0 ? std::numeric_limits<std::int64_t>::min()
                                      : now + std::min<std::int64_t>(*maxAge, 1LL << 40);
    }
    if (cookie.domain.empty() || !domainMatches(host, cookie.domain)) {
        return;  // a server may only set cookies for itself or a parent domain
    }

    const auto same = std::find_if(m_cookies.begin(), m_cookies.end(), [&](const Cookie& c) {
        return c.name == cookie.name && c.domain == cookie.domain;
    });
    if (same != m_cookies.end()) {
        m_cookies.erase(same);
    }
    if (cookie.expires && *cookie.expires <= now) {
        return;
    }
    dropExpired(now);
    if (m_cookies.size() >= kMaxCookies) {
        m_cookies.erase(m_cookies.begin());  // the oldest; the vector is kept in arrival order
    }
    cookie.serial = m_nextSerial++;
    m_cookies.push_back(std::move(cookie));
}

std::string CookieStore::cookieHeader(std::string_view host, std::string_view requestPath,
                                      std::int64_t now) {
    dropExpired(now);
    const std::string lowerHost = asciiLowered(host);
    const std::string_view directory = requestDirectory(requestPath);

    std::vector<const Cookie*> matching;
    for (const Cookie& c : m_cookies) {
        const bool domainOk =
            c.hostOnly ? lowerHost == c.domain : domainMatches(lowerHost, c.domain);
        const bool pathOk = c.path.empty() || directory.starts_with(c.path);
        if (domainOk && pathOk && !c.secure && !c.value.empty()) {
            matching.push_back(&c);
        }
    }
    std::stable_sort(matching.begin(), matching.end(), [](const Cookie* a, const Cookie* b) {
        return a->path.size() > b->path.size();
    });

    std::string header;
    for (const Cookie* c : matching) {
        if (!header.empty()) {
            header += "; ";
        }
        header.append(c->name).append("=").append(c->value);
    }
    return header;
}

void CookieStore::dropExpired(std::int64_t now) {
    // A cookie is gone in the very second it expires; one without an expiry time is kept.
    std::erase_if(m_cookies, [now](const Cookie& c) { return c.expires && *c.expires <= now; });
}

}  // namespace domainreg
