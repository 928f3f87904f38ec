#include "transport/replyheaders.h"

#include "core/asciitext.h"

namespace domainreg {

ReplyHeaders::ReplyHeaders(CookieStore& cookies, std::string_view host, std::string_view path)
    : m_cookies(cookies), m_host(host), m_path(path) {}

bool ReplyHeaders::fail(FetchError reason, std::string detail) {
    m_failure = {reason, std::move(detail)};
    return false;
}

bool ReplyHeaders::onLine(std::string_view line, std::int64_t now) {
    if (!m_failure.ok()) {
        return false;
    }
    if (line.ends_with('\n')) {
        line.remove_suffix(1);
    }
    if (line.ends_with('\r')) {
        line.remove_suffix(1);
    }
    if (line.size() > kMaxLineLength) {
        return fail(FetchError::LineTooLong, "status or header line too long");
    }
    if (m_headersDone) {
        return true;  // trailer of a chunked body
    }
    if (m_expectStatus) {
        return onStatusLine(line);
    }
    if (line.empty()) {
        if (m_informational) {  // a 100 reply: its head is done, the real one follows
            m_informational = false;
            m_expectStatus = true;
            return true;
        }
        m_headersDone = true;
        if (m_status < 200 || m_status > 299) {
            return fail(FetchError::BadStatus, "status " + std::to_string(m_status));
        }
        if (m_hasLocation) {
            return fail(FetchError::BadStatus, "redirect");
        }
        return true;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
        return true;
    }
    const std::string_view name = trimBlanks(line.substr(0, colon));
    const std::string_view value = trimBlanks(line.substr(colon + 1));
    if (equalsIgnoringAsciiCase(name, "set-cookie") ||
        equalsIgnoringAsciiCase(name, "set-cookie2")) {
        m_cookies.store(value, m_host, m_path, now);
    } else if (equalsIgnoringAsciiCase(name, "location")) {
        m_hasLocation = m_hasLocation || !value.empty();
    } else if (equalsIgnoringAsciiCase(name, "connection") ||
               equalsIgnoringAsciiCase(name, "proxy-connection")) {
        m_closeAfter = m_closeAfter || equalsIgnoringAsciiCase(value, "close");
    } else if (equalsIgnoringAsciiCase(name, "content-length")) {
        return onContentLength(value);
    }
    return true;
}

// A length that is not a plain decimal number, or two different lengths, leave the body's
// end unknown: curl would silently take the last one, or read to the close, and leave the
// rest of the body to be read as the next reply.
bool ReplyHeaders::onContentLength(std::string_view value) {
    constexpr std::uint64_t kMaxLength = 0x7FFFFFFFFFFFFFFFull;
    if (value.empty() || value.size() > 19) {
        return fail(FetchError::BrokenReply, "bad Content-Length");
    }
    std::uint64_t length = 0;
    for (const char c : value) {
        if (c < '0' || c > '9') {
            return fail(FetchError::BrokenReply, "bad Content-Length");
        }
        length = length * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (length > kMaxLength) {
        return fail(FetchError::BrokenReply, "bad Content-Length");
    }
    if (m_contentLength && *m_contentLength != length) {
        return fail(FetchError::BrokenReply, "conflicting Content-Length");
    }
    m_contentLength = length;
    return true;
}

bool ReplyHeaders::onStatusLine(std::string_view line) {
    // The code is the second blank-separated word.
    const std::size_t start = line.find(' ');
    std::string_view word;
    if (start != std::string_view::npos) {
        word = line.substr(start);
        while (!word.empty() && word.front() == ' ') {
            word.remove_prefix(1);
        }
        word = word.substr(0, word.find(' '));
    }
    if (word.empty() || word.size() > 9) {
        return fail(FetchError::BadStatus, "status code missing");
    }
    int code = 0;
    for (const char c : word) {
        if (c < '0' || c > '9') {
            return fail(FetchError::BadStatus, "status code not a number");
        }
        code = code * 10 + (c - '0');
    }
    m_status = code;
    m_hasLocation = false;
    m_contentLength.reset();
    m_expectStatus = false;
    // A 100 is skipped at the end of its head. Any other 1xx fails there, like every status
    // outside 2xx, so that the cookies of its head are stored first.
    m_informational = code == 100;
    return true;
}

}  // namespace domainreg
