#pragma once

#include <string>
#include <string_view>

namespace domainreg {

// Why a request failed. The check shows every failure the same way; the kind is kept for
// tests and diagnostics.
enum class FetchError {
    None,
    BadProxyHost,  // the proxy host box holds something that is not a host name
    BadProxyPort,  // a proxy is in use and its port is outside 1..65535
    BadUrl,        // the request URL could not be split into host and path
    Connect,       // name resolution or connection failed
    Timeout,       // connecting or waiting for data took longer than the limit
    LineTooLong,   // a status or header line over the limit
    BadStatus,     // a status that is not success, or a redirect
    BrokenReply,   // the reply was cut short or could not be read
    Internal,      // the HTTP library refused an option
};

// The outcome of one request: an error value, never an exception.
struct FetchResult {
    FetchError error = FetchError::None;
    std::string detail;  // short English text for diagnostics, never shown in the window

    bool ok() const { return error == FetchError::None; }
};

// Receives the reply body as it arrives, piece by piece, as raw bytes.
class BodySink {
public:
    virtual void append(std::string_view piece) = 0;

protected:
    ~BodySink() = default;
};

// The HTTP client the check uses. Implemented over libcurl in the transport library.
class HttpClient {
public:
    virtual ~HttpClient() = default;

    // Copies the proxy boxes into the client: the host text as it stands, and the port text
    // converted to a number unless it is empty.
    virtual void applyProxy(std::string_view hostText, std::string_view portText) = 0;

    // Sends one GET for `url` and streams the body of a successful reply into `body`.
    virtual FetchResult get(std::string_view url, BodySink& body) = 0;
};

}  // namespace domainreg
