#include "transport/curlhttpclient.h"

#include <curl/curl.h>

#include <cctype>
#include <ctime>

#include "transport/url.h"

namespace domainreg {

namespace {

using Clock = std::chrono::steady_clock;

// A status or header line may hold at most this many bytes, line end not counted.
constexpr std::size_t kMaxLineLength = 16384;

constexpr const char* kFixedHeaders[] = {
    "Host:",  // an empty Host first keeps curl from moving ours to the top
    "Content-Type: text/html",
    nullptr,  // Host: service host, filled in per request
    "Accept: text/html, */*",
    "User-Agent: Mozilla/3.0 (compatible; Indy Library)",
    "Proxy-Connection:",  // curl adds one through a proxy otherwise
};

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool append(Slist& list, const char* line) {
    curl_slist* grown = curl_slist_append(list.get(), line);
    if (grown == nullptr) {
        return false;
    }
    list.release();
    list.reset(grown);
    return true;
}

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

std::int64_t unixNow() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

}  // namespace

// State of one request, shared with curl's callbacks.
struct CurlHttpClient::Exchange {
    Exchange(CookieStore& c, BodySink& b, const HttpUrl& u, Clock::duration limit)
        : cookies(c), body(b), url(u), timeLimit(limit) {}

    CookieStore& cookies;
    BodySink& body;
    const HttpUrl& url;
    Clock::duration timeLimit;

    Clock::time_point lastData = Clock::now();
    bool sending = false;  // connected; from here on every wait for data is limited
    bool expectStatus = true;
    bool informational = false;
    bool headersDone = false;
    int status = 0;
    bool hasLocation = false;
    bool closeAfter = false;
    FetchError abortReason = FetchError::None;
    std::string abortDetail;

    bool abort(FetchError reason, std::string detail) {
        abortReason = reason;
        abortDetail = std::move(detail);
        return false;
    }

    // Handles one status or header line (line end included). False aborts the request.
    bool onHeaderLine(std::string_view line) {
        lastData = Clock::now();
        if (line.ends_with('\n')) {
            line.remove_suffix(1);
        }
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        if (line.size() > kMaxLineLength) {
            return abort(FetchError::LineTooLong, "status or header line too long");
        }
        if (headersDone) {
            return true;  // trailer of a chunked body
        }
        if (expectStatus) {
            return onStatusLine(line);
        }
        if (line.empty()) {
            if (informational) {  // a 100 reply: its headers are done, the real one follows
                informational = false;
                expectStatus = true;
                return true;
            }
            headersDone = true;
            if (status < 200 || status > 299) {
                return abort(FetchError::BadStatus, "status " + std::to_string(status));
            }
            if (hasLocation) {
                return abort(FetchError::BadStatus, "redirect");
            }
            return true;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            return true;
        }
        const std::string_view name = trimBlanks(line.substr(0, colon));
        const std::string_view value = trimBlanks(line.substr(colon + 1));
        if (equalsNoCase(name, "set-cookie") || equalsNoCase(name, "set-cookie2")) {
            cookies.store(value, url.host, url.pathAndQuery, unixNow());
        } else if (equalsNoCase(name, "location")) {
            hasLocation = hasLocation || !value.empty();
        } else if (equalsNoCase(name, "connection") || equalsNoCase(name, "proxy-connection")) {
            closeAfter = closeAfter || equalsNoCase(value, "close");
        }
        return true;
    }

    bool onStatusLine(std::string_view line) {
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
            return abort(FetchError::BadStatus, "status code missing");
        }
        int code = 0;
        for (const char c : word) {
            if (c < '0' || c > '9') {
                return abort(FetchError::BadStatus, "status code not a number");
            }
            code = code * 10 + (c - '0');
        }
        status = code;
        hasLocation = false;
        expectStatus = false;
        if (code == 100) {
            informational = true;
        } else if (code >= 100 && code <= 199) {
            return abort(FetchError::BadStatus, "status " + std::to_string(code));
        }
        return true;
    }

    static size_t headerCallback(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<Exchange*>(user);
        const std::size_t bytes = size * count;
        return self->onHeaderLine({data, bytes}) ? bytes : 0;
    }

    static size_t writeCallback(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<Exchange*>(user);
        const std::size_t bytes = size * count;
        self->lastData = Clock::now();
        self->body.append({data, bytes});
        return bytes;
    }

    // Called once the connection stands, just before the request is sent.
    static int prereqCallback(void* user, char*, char*, int, int) {
        auto* self = static_cast<Exchange*>(user);
        self->sending = true;
        self->lastData = Clock::now();
        return CURL_PREREQFUNC_OK;
    }

    // Called at least once a second: enforces the limit on each wait for data.
    static int progressCallback(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto* self = static_cast<Exchange*>(user);
        if (self->sending && Clock::now() - self->lastData > self->timeLimit) {
            self->abort(FetchError::Timeout, "no data within the time limit");
            return 1;
        }
        return 0;
    }
};

void CurlHttpClient::HandleDeleter::operator()(void* handle) const {
    curl_easy_cleanup(handle);
}

CurlHttpClient::CurlHttpClient(HttpClientOptions options) : m_options(std::move(options)) {
    resetHandle();
}

CurlHttpClient::~CurlHttpClient() = default;

// Drops the handle, and with it any kept connection, and sets up a fresh one with the fixed
// configuration.
FetchResult CurlHttpClient::resetHandle() {
    m_route.clear();
    m_handle.reset();
    CURL* h = curl_easy_init();
    if (h == nullptr) {
        return {FetchError::Internal, "curl_easy_init failed"};
    }
    m_handle.reset(h);

    const long limitMs = static_cast<long>(m_options.timeLimit.count());
    CURLcode rc = CURLE_OK;
    const auto set = [&](CURLoption option, auto value) {
        if (rc == CURLE_OK) {
            rc = curl_easy_setopt(h, option, value);
        }
    };
    set(CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_1_1});
    set(CURLOPT_PROTOCOLS_STR, "http");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_HTTP09_ALLOWED, 0L);
    set(CURLOPT_HTTP_CONTENT_DECODING, 0L);  // the body is handed on exactly as received
    set(CURLOPT_CONNECTTIMEOUT_MS, limitMs);
    set(CURLOPT_MAXCONNECTS, 1L);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_NOPROXY, "");  // never take a proxy or an exception from the environment
    set(CURLOPT_PROXYTYPE, long{CURLPROXY_HTTP});
    set(CURLOPT_HEADERFUNCTION, &Exchange::headerCallback);
    set(CURLOPT_WRITEFUNCTION, &Exchange::writeCallback);
    set(CURLOPT_PREREQFUNCTION, &Exchange::prereqCallback);
    set(CURLOPT_XFERINFOFUNCTION, &Exchange::progressCallback);
    set(CURLOPT_NOPROGRESS, 0L);
    if (rc != CURLE_OK) {
        m_handle.reset();
        return {FetchError::Internal, curl_easy_strerror(rc)};
    }
    return {};
}

void CurlHttpClient::applyProxy(std::string_view hostText, std::string_view portText) {
    applyProxyBoxes(m_proxy, hostText, portText);
}

FetchResult CurlHttpClient::get(std::string_view url, BodySink& body) {
    const std::optional<HttpUrl> target = splitHttpUrl(url);
    if (!target) {
        return {FetchError::BadUrl, "not an http URL"};
    }
    const bool viaProxy = !m_proxy.host.empty();
    if (viaProxy && !isPlainHostName(m_proxy.host)) {
        resetHandle();
        return {FetchError::BadProxyHost, "proxy host is not a host name"};
    }
    if (viaProxy && (m_proxy.port < 1 || m_proxy.port > 65535)) {
        resetHandle();
        return {FetchError::BadProxyPort, "proxy port out of range"};
    }

    const std::string proxyUrl =
        viaProxy ? "http://" + m_proxy.host + ":" + std::to_string(m_proxy.port) : std::string();
    const std::string route = viaProxy ? "proxy " + proxyUrl : "direct " + target->origin();
    if (!m_handle || (!m_route.empty() && m_route != route)) {
        if (FetchResult reset = resetHandle(); !reset.ok()) {
            return reset;
        }
    }
    CURL* h = m_handle.get();

    Slist headers;
    const std::string hostLine = "Host: " + target->hostHeader();
    const std::string cookies =
        m_cookies.cookieHeader(target->host, target->pathAndQuery, unixNow());
    const std::string cookieLine = "Cookie: " + cookies;
    bool listOk = true;
    for (const char* line : kFixedHeaders) {
        listOk = listOk && append(headers, line != nullptr ? line : hostLine.c_str());
    }
    if (!cookies.empty()) {
        listOk = listOk && append(headers, cookieLine.c_str());
    }
    Slist connectTo;
    if (!viaProxy && !m_options.connectTo.empty()) {
        const std::string entry =
            target->host + ":" + std::to_string(target->port) + ":" + m_options.connectTo;
        listOk = listOk && append(connectTo, entry.c_str());
    }
    if (!listOk) {
        return {FetchError::Internal, "out of memory"};
    }

    // curl is given the origin as URL and the exact request target to send: origin-form
    // directly, absolute-form with the port written out through a proxy.
    const std::string curlUrl = target->origin() + "/";
    const std::string requestTarget =
        viaProxy ? target->origin() + target->pathAndQuery : target->pathAndQuery;

    Exchange exchange(m_cookies, body, *target, m_options.timeLimit);
    CURLcode rc = CURLE_OK;
    const auto set = [&](CURLoption option, auto value) {
        if (rc == CURLE_OK) {
            rc = curl_easy_setopt(h, option, value);
        }
    };
    set(CURLOPT_URL, curlUrl.c_str());
    set(CURLOPT_REQUEST_TARGET, requestTarget.c_str());
    set(CURLOPT_PROXY, proxyUrl.c_str());  // "" means direct
    set(CURLOPT_HTTPHEADER, headers.get());
    set(CURLOPT_CONNECT_TO, connectTo.get());
    set(CURLOPT_HEADERDATA, &exchange);
    set(CURLOPT_WRITEDATA, &exchange);
    set(CURLOPT_PREREQDATA, &exchange);
    set(CURLOPT_XFERINFODATA, &exchange);
    if (rc != CURLE_OK) {
        resetHandle();
        return {FetchError::Internal, curl_easy_strerror(rc)};
    }

    rc = curl_easy_perform(h);

    // The lists and the exchange die with this call: leave curl no pointers to them.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_CONNECT_TO, nullptr);

    FetchResult result;
    if (exchange.abortReason != FetchError::None) {
        result = {exchange.abortReason, std::move(exchange.abortDetail)};
    } else if (rc == CURLE_OPERATION_TIMEDOUT) {
        result = {FetchError::Timeout, curl_easy_strerror(rc)};
    } else if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST ||
               rc == CURLE_COULDNT_RESOLVE_PROXY) {
        result = {FetchError::Connect, curl_easy_strerror(rc)};
    } else if (rc != CURLE_OK || !exchange.headersDone) {
        result = {FetchError::BrokenReply, curl_easy_strerror(rc)};
    }

    if (!result.ok() || exchange.closeAfter) {
        resetHandle();  // closes the connection now; the next request connects anew
    } else {
        m_route = route;
    }
    return result;
}

}  // namespace domainreg
