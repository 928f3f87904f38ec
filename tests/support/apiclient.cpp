#include "tests/support/apiclient.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

namespace testing_support {

namespace {

// What the body callback gets through libcurl's single user pointer. It owns neither object; both
// must outlive the transfer.
struct Exchange {
    const ApiRequest* request = nullptr;
    ApiAnswer* answer = nullptr;
};

// The piece is stored before onData sees it, so the answer also holds the piece on which the
// caller stopped.
std::size_t body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    const std::string piece(data, size * count);
    exchange->answer->body += piece;
    if (exchange->request->onData && !exchange->request->onData(piece)) {
        return 0;  // ends the transfer
    }
    return size * count;
}

// libcurl calls this once per header line. "Retry-After: 5\r\n" is stored as "retry-after" with
// value "5"; the status line and the blank last line have no colon and are skipped. A repeated
// name keeps its last value.
std::size_t headerLine(char* data, std::size_t size, std::size_t count, void* user) {
    const std::string line(data, size * count);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        std::string value = line.substr(colon + 1);
        // A value of nothing but spaces or line ends becomes empty: not found is npos, which
        // clears the string in the first erase and wraps to 0 with the + 1 in the second.
        value.erase(0, value.find_first_not_of(' '));
        value.erase(value.find_last_not_of("\r\n") + 1);
        static_cast<ApiAnswer*>(user)->headers[name] = value;
    }
    return size * count;
}

}  // namespace

ApiAnswer apiExchange(int port, const ApiRequest& request) {
    ApiAnswer answer;
    const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(),
                                                                   curl_easy_cleanup);
    curl_slist* headers = nullptr;
    for (const std::string& header : request.headers) {
        headers = curl_slist_append(headers, header.c_str());
    }
    // A name with nothing after the colon makes libcurl drop that header, so a large body goes out
    // without waiting for "100 Continue".
    headers = curl_slist_append(headers, "Expect:");
    Exchange exchange{&request, &answer};
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + request.target;
    CURL* handle = curl.get();
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROXY, "");
    if (!request.source.empty()) {
        curl_easy_setopt(handle, CURLOPT_INTERFACE, request.source.c_str());
    }
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(request.limit.count()));
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // The custom method changes only the word sent. Without NOBODY libcurl would wait for a body
    // that a HEAD reply never carries.
    if (request.method == "HEAD") {
        curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    }
    if (!request.body.empty() || request.method == "POST") {
        // libcurl keeps this pointer and does not copy the body, so the request must stay alive
        // until the transfer ends. The explicit size lets the body hold zero bytes.
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
    }
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &exchange);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, headerLine);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &answer);
    const CURLcode code = curl_easy_perform(handle);
    // A write error is what a false from onData leads to, and the status line has come by then.
    // After other failures, such as a timeout, the status stays 0 even if part of the body was
    // stored.
    if (code == CURLE_OK || code == CURLE_WRITE_ERROR) {
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &answer.status);
    }
    // The list has to live until the transfer is over, as libcurl only borrows it.
    curl_slist_free_all(headers);
    return answer;
}

ApiAnswer apiGet(int port, const std::string& target, std::vector<std::string> headers) {
    ApiRequest request;
    request.target = target;
    request.headers = std::move(headers);
    return apiExchange(port, request);
}

ApiAnswer apiPost(int port, const std::string& body, const std::string& contentType) {
    ApiRequest request;
    request.method = "POST";
    request.target = "/v1/check";
    request.headers = {"Content-Type: " + contentType};
    request.body = body;
    return apiExchange(port, request);
}

std::vector<std::string> ndjsonLines(const std::string& body) {
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < body.size();) {
        // With no further newline the line runs to the end of the text. "a\n\nb" gives "a", "" and
        // "b", while a final newline adds no empty line.
        const std::size_t end = std::min(body.find('\n', start), body.size());
        lines.push_back(body.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string percentEncoded(const std::string& text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        // Both isalnum and the table index need a value from 0 to 255; a plain char may be
        // negative. Byte 0xE9 becomes "%E9" through indexes 14 and 9.
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += c;
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
        }
    }
    return out;
}

}  // namespace testing_support
