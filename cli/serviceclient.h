#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace domainreg::cli {

// How one bulk request to the check service went.
struct StreamOutcome {
    enum class Kind {
        Complete,     // the service answered 200 and ended its stream
        NoService,    // nothing accepted the connection, or the host name did not resolve
        Failed,       // the service answered with an error, or the stream broke off
        Interrupted,  // terminal::interrupted() became true
    };
    Kind kind = Kind::Failed;
    std::string error;    // Failed: a one-line reason
    long status = 0;      // Failed: the service's HTTP status, if it answered
    long retryAfter = 0;  // Failed with 429: the seconds its Retry-After asked for (0: none)
};

// The port of the check service when --service names none.
inline constexpr std::string_view kDefaultServicePort = "8341";

// "HOST", "HOST:PORT", "[V6]" or "[V6]:PORT" as HOST:PORT, the default port added where none
// is given.
std::string serviceAddress(std::string_view option);

// Sends `names` in one POST /v1/check to the service at `hostPort` and hands each NDJSON line
// of the answer to `onLine` as it arrives. `onTick` is called now and then while the request
// runs, also when nothing arrives. Requires curl_global_init.
StreamOutcome checkAtService(const std::string& hostPort, const std::vector<std::string>& names,
                             const std::function<void(std::string_view)>& onLine,
                             const std::function<void()>& onTick);

// The most names the service at `hostPort` takes in one request, as its /v1/suffixes says;
// nullopt when it does not say (no service there, or an answer without a usable bulk_max).
std::optional<std::size_t> askBulkMax(const std::string& hostPort);

// The body of the service's GET /v1/suffixes; nullopt when no service answers it with 200.
std::optional<std::string> fetchSuffixes(const std::string& hostPort);

// One request's share of a list of names: [first, last).
struct Batch {
    std::size_t first = 0;
    std::size_t last = 0;
};

// The next request's names from `first` on: at most `maxNames`, with a JSON array body within
// `maxBodyBytes`. A name too long for any body goes alone.
Batch nextBatch(const std::vector<std::string>& names, std::size_t first, std::size_t maxNames,
                std::size_t maxBodyBytes);

}  // namespace domainreg::cli
