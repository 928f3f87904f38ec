#include "transport/curlhttpclient.h"

#include <curl/curl.h>

#include <algorithm>
#include <ctime>

#include "transport/replyheaders.h"
#include "transport/url.h"

namespace domainreg {

namespace {

using Clock = std::chrono::steady_clock;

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
    // curl hands back the head of the same list; take ownership of it without freeing.
    static_cast<void>(list.release());
    list.reset(grown);
    return true;
}

std::int64_t unixNow() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

}  // namespace

// State of one request, shared with curl's callbacks.
struct CurlHttpClient::Exchange {
    Exchange(CookieStore& cookies, BodySink& b, const HttpUrl& url, Clock::duration limit)
        : headers(cookies, url.host, url.pathAndQuery), body(b), timeLimit(limit) {}

    ReplyHeaders headers;
    BodySink& body;
    Clock::duration timeLimit;

    Clock::time_point lastData = Clock::now();
    bool sending = false;  // connected; from here on every wait for data is limited
    bool timedOut = false;

    // How long the transfer may sleep before the limit on the current wait must be checked.
    long pollMs() const {
        constexpr long kIdlePollMs = 1000;
        if (!sending) {
            return kIdlePollMs;  // connecting: curl's own connect limit wakes it
        }
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(timeLimit - (Clock::now() - lastData));
        return std::clamp<long>(static_cast<long>(left.count()) + 1, 1, kIdlePollMs);
    }

    static size_t headerCallback(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<Exchange*>(user);
        const std::size_t bytes = size * count;
        self->lastData = Clock::now();
        return self->headers.onLine({data, bytes}, unixNow()) ? bytes : 0;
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

    // Called on every pass of the transfer loop: enforces the limit on each wait for data.
    static int progressCallback(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto* self = static_cast<Exchange*>(user);
        if (self->sending && Clock::now() - self->lastData > self->timeLimit) {
            self->timedOut = true;
            return 1;
        }
        return 0;
    }
};

void CurlHttpClient::HandleDeleter::operator()(void* handle) const {
    curl_easy_cleanup(handle);
}

void CurlHttpClient::MultiDeleter::operator()(void* multi) const {
    curl_multi_cleanup(multi);
}

CurlHttpClient::CurlHttpClient(HttpClientOptions options) : m_options(std::move(options)) {
    setUp();
}

CurlHttpClient::~CurlHttpClient() = default;

// Makes whichever of the two handles is missing; the easy handle gets the fixed configuration
// once, here, and keeps it for the life of the client.
FetchResult CurlHttpClient::setUp() {
    if (!m_multi) {
        CURLM* multi = curl_multi_init();
        m_multi.reset(multi);
        if (multi == nullptr || curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L) != CURLM_OK) {
            m_multi.reset();
            return {FetchError::Internal, "curl initialisation failed"};
        }
    }
    if (m_handle) {
        return {};
    }
    CURL* h = curl_easy_init();
    m_handle.reset(h);
    if (h == nullptr) {
        return {FetchError::Internal, "curl initialisation failed"};
    }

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

// Closes the kept connection now. curl has no call for one cached connection, so the multi
// handle whose cache holds it goes; the next request makes a new one, and the configured easy
// handle stays.
void CurlHttpClient::closeKeptConnection() {
    if (!m_route.empty()) {
        m_route.clear();
        m_multi.reset();
    }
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
    // A request that fails leaves no open connection behind, even one that never started.
    if (viaProxy && !isPlainHostName(m_proxy.host)) {
        closeKeptConnection();
        return {FetchError::BadProxyHost, "proxy host is not a host name"};
    }
    if (viaProxy && (m_proxy.port < 1 || m_proxy.port > 65535)) {
        closeKeptConnection();
        return {FetchError::BadProxyPort, "proxy port out of range"};
    }

    const std::string proxyUrl =
        viaProxy ? "http://" + m_proxy.host + ":" + std::to_string(m_proxy.port) : std::string();
    const std::string route = viaProxy ? "proxy " + proxyUrl : "direct " + target->origin();
    if (m_route != route) {
        closeKeptConnection();  // it leads elsewhere
    }
    if (FetchResult ready = setUp(); !ready.ok()) {
        return ready;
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
        closeKeptConnection();
        return {FetchError::Internal, curl_easy_strerror(rc)};
    }

    bool kept = !m_route.empty();  // what curl holds if the transfer cannot start
    rc = static_cast<CURLcode>(perform(exchange, kept));

    // The lists and the exchange die with this call: leave curl no pointers to them.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_CONNECT_TO, nullptr);

    FetchResult result;
    if (!exchange.headers.failure().ok()) {
        result = exchange.headers.failure();
    } else if (exchange.timedOut) {
        result = {FetchError::Timeout, "no data within the time limit"};
    } else if (rc == CURLE_OPERATION_TIMEDOUT) {
        result = {FetchError::Timeout, curl_easy_strerror(rc)};
    } else if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST ||
               rc == CURLE_COULDNT_RESOLVE_PROXY) {
        result = {FetchError::Connect, curl_easy_strerror(rc)};
    } else if (rc != CURLE_OK || !exchange.headers.done()) {
        result = {FetchError::BrokenReply, curl_easy_strerror(rc)};
    }

    // curl closes the connection itself after an error, a "Connection: close" or the
    // server's close; whatever it still keeps against our rules is closed here, so the next
    // request connects anew.
    m_route = kept ? route : std::string();
    if (!result.ok() || exchange.headers.closeAfter()) {
        closeKeptConnection();
    }
    return result;
}

// Runs one transfer on the client's multi handle, as curl_easy_perform would, but sleeps no
// longer than the time left on the current wait for data, so the limit holds to the
// millisecond instead of to curl's one-second idle wake-up.
int CurlHttpClient::perform(Exchange& exchange, bool& kept) {
    CURLM* multi = m_multi.get();
    CURL* h = m_handle.get();
    if (curl_multi_add_handle(multi, h) != CURLM_OK) {
        return CURLE_FAILED_INIT;
    }
    CURLcode rc = CURLE_FAILED_INIT;
    for (bool done = false; !done;) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            break;
        }
        int queued = 0;
        while (const CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == h) {
                rc = message->data.result;
                done = true;
            }
        }
        if (!done &&
            (running == 0 || curl_multi_poll(multi, nullptr, 0, static_cast<int>(exchange.pollMs()),
                                             nullptr) != CURLM_OK)) {
            break;
        }
    }
    // While the handle is still in the multi, curl names the connection it kept, if any.
    curl_socket_t socket = CURL_SOCKET_BAD;
    kept = curl_easy_getinfo(h, CURLINFO_ACTIVESOCKET, &socket) == CURLE_OK &&
           socket != CURL_SOCKET_BAD;
    curl_multi_remove_handle(multi, h);
    return rc;
}

}  // namespace domainreg
