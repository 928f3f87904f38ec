#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/httpclient.h"
#include "transport/cookiestore.h"
#include "transport/proxysettings.h"

namespace domainreg {

struct HttpClientOptions {
    // Limit for establishing a connection and for every single wait for data.
    std::chrono::milliseconds timeLimit{30000};
    // "address:port" that direct requests connect to instead of the URL's host and port, which
    // still name the service in the request. Empty: connect where the URL says.
    std::string connectTo;
};

// The program's HTTP client over libcurl: HTTP/1.1 GET with a fixed header profile, an
// optional plain HTTP proxy, at most one kept connection and an in-memory cookie store.
// Requires curl_global_init to have run.
class CurlHttpClient final : public HttpClient {
public:
    explicit CurlHttpClient(HttpClientOptions options = {});
    ~CurlHttpClient() override;
    CurlHttpClient(const CurlHttpClient&) = delete;
    CurlHttpClient& operator=(const CurlHttpClient&) = delete;

    void applyProxy(std::string_view hostText, std::string_view portText) override;
    FetchResult get(std::string_view url, BodySink& body) override;

    const ProxySettings& proxy() const { return m_proxy; }

private:
    struct Exchange;
    struct HandleDeleter {
        void operator()(void* handle) const;
    };
    struct MultiDeleter {
        void operator()(void* multi) const;
    };
    using Handle = std::unique_ptr<void, HandleDeleter>;
    using Multi = std::unique_ptr<void, MultiDeleter>;

    FetchResult setUp();
    void closeKeptConnection();
    // A CURLcode; `kept` tells whether curl keeps the connection for another request.
    int perform(Exchange& exchange, bool& kept);

    HttpClientOptions m_options;
    ProxySettings m_proxy;
    CookieStore m_cookies;
    Multi m_multi;        // runs the transfers; its connection cache owns the kept connection
    Handle m_handle;      // configured once, kept across connections
    std::string m_route;  // where the kept connection leads; empty when there is none
};

}  // namespace domainreg
