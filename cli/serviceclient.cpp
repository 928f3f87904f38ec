#include "cli/serviceclient.h"

#include <curl/curl.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "cli/terminal.h"

namespace domainreg::cli {

namespace {

constexpr long kConnectTimeoutMs = 5000;
// A stream that brings no byte for this long is given up: the service bounds every lookup, so
// a silence this long means it is stuck.
constexpr long kSilenceLimitSeconds = 300;
// An answer line longer than this is not one of the service's.
constexpr std::size_t kMaxLine = 1 << 20;
// Bytes of an error answer kept for the message.
constexpr std::size_t kMaxErrorBody = 4096;
// The service's /v1/suffixes: every TLD and the public suffixes under them (about 800 KB).
constexpr std::size_t kMaxSuffixList = 8 << 20;

// One deleter for both kinds of libcurl pointer; the pointer's type picks the overload.
struct CurlFree {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// The state of one request, given to the callbacks as their user pointer. The handle and both
// functions are borrowed and must outlive the transfer.
struct Transfer {
    CURL* curl = nullptr;
    const std::function<void(std::string_view)>* onLine = nullptr;
    const std::function<void()>* onTick = nullptr;
    std::string pending;    // a line not yet ended
    std::string errorBody;  // the body of an answer other than 200
    bool tooLong = false;
};

// Gives 0 while no response status has arrived, which lets checkAtService() tell a broken
// connection from an error answer.
long statusOf(CURL* curl) {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

// libcurl's write callback. Pieces end anywhere, so a line may span several calls: after {"a": and
// then 1} with a line feed and {, the line {"a":1} is delivered and { waits in pending. Returning
// a count other than the one given makes libcurl abort.
size_t onData(char* data, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::string_view bytes(data, size * count);
    if (statusOf(transfer.curl) != 200) {
        // The inner min keeps the remaining room from wrapping below zero. With 4000 bytes held
        // and 500 arriving, 96 are kept; the rest is dropped but reported as taken, so that the
        // transfer goes on.
        transfer.errorBody.append(bytes.substr(
            0, std::min(bytes.size(),
                        kMaxErrorBody - std::min(kMaxErrorBody, transfer.errorBody.size()))));
        return bytes.size();
    }
    std::size_t start = 0;
    for (std::size_t end; (end = bytes.find('\n', start)) != std::string_view::npos;
         start = end + 1) {
        std::string_view line = bytes.substr(start, end - start);
        // A line begun in an earlier piece is completed in pending; one that lies wholly in this
        // piece is passed on without a copy.
        if (!transfer.pending.empty()) {
            transfer.pending.append(line);
            line = transfer.pending;
        }
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        if (!line.empty()) {
            (*transfer.onLine)(line);
        }
        // Must come after onLine, because line may be a view into pending.
        transfer.pending.clear();
    }
    transfer.pending.append(bytes.substr(start));
    if (transfer.pending.size() > kMaxLine) {
        transfer.tooLong = true;
        return 0;  // ends the transfer
    }
    return bytes.size();
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    (*static_cast<Transfer*>(user)->onTick)();
    return terminal::interrupted() ? 1 : 0;  // 1 ends the transfer
}

// What every request to the service sets: its URL, never a proxy from the environment, no
// signals, a bounded connect.
bool setBaseOptions(CURL* h, const std::string& url) {
    return curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK &&
           curl_easy_setopt(h, CURLOPT_PROXY, "") == CURLE_OK &&
           curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
           curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs) == CURLE_OK;
}

// A name as it stands in the request body: a JSON string.
std::string jsonString(const std::string& name) {
    // Bytes that are not valid UTF-8 are replaced, where dump() would by default throw.
    // checkAtService() serialises with the same settings, so the sizes nextBatch() counts match
    // the body sent.
    return nlohmann::json(name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

size_t collect(char* data, size_t size, size_t count, void* user) {
    auto& body = *static_cast<std::string*>(user);
    if (body.size() + size * count > kMaxSuffixList) {
        return 0;  // far longer than a suffix list
    }
    body.append(data, size * count);
    return size * count;
}

// The service's {"error": "..."} text, else the status alone.
std::string errorMessage(long status, const std::string& body) {
    // With exceptions off, unreadable text gives a discarded value, which is not an object, so the
    // status stands alone. A 503 with {"error": "busy"} gives "the service answered 503: busy".
    const auto json = nlohmann::json::parse(body, nullptr, false);
    std::string text = "the service answered " + std::to_string(status);
    if (json.is_object() && json.contains("error") && json["error"].is_string()) {
        text += ": " + json["error"].get<std::string>();
    }
    return text;
}

}  // namespace

StreamOutcome checkAtService(const std::string& hostPort, const std::vector<std::string>& names,
                             const std::function<void(std::string_view)>& onLine,
                             const std::function<void()>& onTick) {
    std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
    if (!curl) {
        return {StreamOutcome::Kind::Failed, "libcurl could not make a handle"};
    }
    const std::string url = "http://" + hostPort + "/v1/check";
    const std::string body =
        nlohmann::json(names).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    curl_slist* rawHeaders = curl_slist_append(nullptr, "Content-Type: application/json");
    rawHeaders = curl_slist_append(rawHeaders, "Accept: application/x-ndjson");
    rawHeaders = curl_slist_append(rawHeaders, "Expect:");  // no 100-continue round trip
    std::unique_ptr<curl_slist, CurlFree> headers(rawHeaders);

    Transfer transfer{curl.get(), &onLine, &onTick, {}, {}, false};
    CURL* h = curl.get();
    const bool set =
        setBaseOptions(h, url) &&
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())) ==
            CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str()) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kSilenceLimitSeconds) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onData) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
    if (!set) {
        return {StreamOutcome::Kind::Failed, "libcurl refused an option"};
    }
    const CURLcode rc = curl_easy_perform(h);
    if (rc == CURLE_ABORTED_BY_CALLBACK && terminal::interrupted()) {
        return {StreamOutcome::Kind::Interrupted, {}};
    }
    // A host name that does not resolve is as good as a service that is not there.
    if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST) {
        return {StreamOutcome::Kind::NoService, {}};
    }
    const long status = statusOf(h);
    if (status != 0 && status != 200) {
        curl_off_t retryAfter = 0;
        curl_easy_getinfo(h, CURLINFO_RETRY_AFTER, &retryAfter);
        return {StreamOutcome::Kind::Failed, errorMessage(status, transfer.errorBody), status,
                static_cast<long>(retryAfter)};
    }
    if (transfer.tooLong) {
        return {StreamOutcome::Kind::Failed, "the service sent an over-long line"};
    }
    if (rc != CURLE_OK) {
        return {StreamOutcome::Kind::Failed,
                "the service at " + hostPort + ": " + curl_easy_strerror(rc)};
    }
    return {StreamOutcome::Kind::Complete, {}};
}

std::string serviceAddress(std::string_view option) {
    const std::size_t bracket = option.rfind(']');
    const std::size_t colon = option.rfind(':');
    const bool hasPort =
        colon != std::string_view::npos &&
        (bracket == std::string_view::npos ? option.find(':') == colon : colon > bracket);
    if (hasPort || (bracket == std::string_view::npos && colon != std::string_view::npos)) {
        return std::string(option);  // HOST:PORT, or a bare IPv6 address left as it is
    }
    return std::string(option) + ":" + std::string(kDefaultServicePort);
}

std::optional<std::string> fetchSuffixes(const std::string& hostPort) {
    std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
    if (!curl) {
        return std::nullopt;
    }
    const std::string url = "http://" + hostPort + "/v1/suffixes";
    std::string body;
    CURL* h = curl.get();
    const bool set = setBaseOptions(h, url) &&
                     curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 2 * kConnectTimeoutMs) == CURLE_OK &&
                     curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect) == CURLE_OK &&
                     curl_easy_setopt(h, CURLOPT_WRITEDATA, &body) == CURLE_OK;
    if (!set || curl_easy_perform(h) != CURLE_OK || statusOf(h) != 200) {
        return std::nullopt;
    }
    return body;
}

std::optional<std::size_t> askBulkMax(const std::string& hostPort) {
    const auto body = fetchSuffixes(hostPort);
    if (!body) {
        return std::nullopt;
    }
    const auto json = nlohmann::json::parse(*body, nullptr, false);
    if (!json.is_object() || !json.contains("bulk_max") || !json["bulk_max"].is_number_unsigned() ||
        json["bulk_max"].get<std::size_t>() == 0) {
        return std::nullopt;
    }
    return json["bulk_max"].get<std::size_t>();
}

Batch nextBatch(const std::vector<std::string>& names, std::size_t first, std::size_t maxNames,
                std::size_t maxBodyBytes) {
    Batch batch{first, first};
    // Each name adds its JSON string plus one byte, and the starting 1 makes up for the second
    // bracket. Two names a.com and b.com count 1 + 8 + 8 = 17, the exact length of
    // ["a.com","b.com"].
    std::size_t bytes = 1;  // "[" and "]" around the names, a comma between two
    while (batch.last < names.size() && batch.last - first < maxNames) {
        const std::size_t size = jsonString(names[batch.last]).size() + 1;
        // The size test is skipped for the first name, so a batch advances even when that name
        // alone exceeds the limit. With a limit of 16, the b.com above would wait for the next
        // batch.
        if (batch.last > first && bytes + size > maxBodyBytes) {
            break;
        }
        bytes += size;
        ++batch.last;
    }
    return batch;
}

}  // namespace domainreg::cli
