#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace testing_support {

// One exchange with the service's JSON API over libcurl, on a connection of its own.
struct ApiAnswer {
    long status = 0;                             // 0: no answer at all
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    std::string header(const std::string& lowerName) const {
        const auto found = headers.find(lowerName);
        return found == headers.end() ? std::string() : found->second;
    }
};

struct ApiRequest {
    std::string method = "GET";
    std::string target;                // "/v1/check?name=..."
    std::vector<std::string> headers;  // "Name: value"
    std::string body;                  // sent when not empty (or when method is POST)
    std::chrono::milliseconds limit{30000};
    std::string source;  // the loopback address to send from, when not 127.0.0.1
    // Called with each piece of the body as it comes; false ends the exchange there (the
    // connection is closed).
    std::function<bool(const std::string&)> onData;
};

ApiAnswer apiExchange(int port, const ApiRequest& request);

// GET `target`.
ApiAnswer apiGet(int port, const std::string& target, std::vector<std::string> headers = {});
// POST `body` to /v1/check with `contentType`.
ApiAnswer apiPost(int port, const std::string& body,
                  const std::string& contentType = "application/json");

// The lines of an NDJSON body, without their line ends.
std::vector<std::string> ndjsonLines(const std::string& body);

// `text` with every byte but unreserved ones percent-encoded.
std::string percentEncoded(const std::string& text);

}  // namespace testing_support
