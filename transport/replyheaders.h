#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/httpclient.h"
#include "transport/cookiestore.h"

namespace domainreg {

// Reads the status and header lines of one reply, one line at a time as curl hands them
// over, and decides whether the request may go on: the line limit, the 100 replies, the
// status and Location rules, the close flags, and the cookies into the store.
class ReplyHeaders {
public:
    // A status or header line may hold at most this many bytes, line end not counted.
    static constexpr std::size_t kMaxLineLength = 16384;

    // `host` and `path` name the request the reply belongs to; they must outlive this.
    ReplyHeaders(CookieStore& cookies, std::string_view host, std::string_view path);

    // One status or header line, its line end included. False when the request must stop;
    // failure() then says why. `now` is the time for cookie expiry, seconds since the epoch.
    bool onLine(std::string_view line, std::int64_t now);

    // The final reply's headers are complete and allow reading its body.
    bool done() const { return m_headersDone && m_failure.ok(); }
    // The reply asked for its connection to be closed afterwards.
    bool closeAfter() const { return m_closeAfter; }
    const FetchResult& failure() const { return m_failure; }
    int status() const { return m_status; }

private:
    bool onStatusLine(std::string_view line);
    bool onContentLength(std::string_view value);
    bool fail(FetchError reason, std::string detail);

    CookieStore& m_cookies;
    std::string_view m_host;
    std::string_view m_path;
    bool m_expectStatus = true;
    bool m_informational = false;
    bool m_headersDone = false;
    bool m_hasLocation = false;
    bool m_closeAfter = false;
    int m_status = 0;
    std::optional<std::uint64_t> m_contentLength;
    FetchResult m_failure;
};

}  // namespace domainreg
