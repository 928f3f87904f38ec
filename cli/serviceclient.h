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
        Complete,   // the service answered 200 and ended its stream
        NoService,  // nothing accepted the connection
        Failed,     // the service answered with an error, or the stream broke off
    };
    Kind kind = Kind::Failed;
    std::string error;  // Failed: a one-line reason
    long status = 0;    // Failed: the service's HTTP status, if it answered
};

// Sends `names` in one POST /v1/check to the service at `hostPort` and hands each NDJSON line
// of the answer to `onLine` as it arrives. `onTick` is called now and then while the request
// runs, also when nothing arrives. Requires curl_global_init.
StreamOutcome checkAtService(const std::string& hostPort, const std::vector<std::string>& names,
                             const std::function<void(std::string_view)>& onLine,
                             const std::function<void()>& onTick);

// The most names the service at `hostPort` takes in one request, as its /v1/suffixes says;
// nullopt when it does not say (no service there, or an answer without a usable bulk_max).
std::optional<std::size_t> askBulkMax(const std::string& hostPort);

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
