#pragma once

#include <functional>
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
};

// Sends `names` in one POST /v1/check to the service at `hostPort` and hands each NDJSON line
// of the answer to `onLine` as it arrives. `onTick` is called now and then while the request
// runs, also when nothing arrives. Requires curl_global_init.
StreamOutcome checkAtService(const std::string& hostPort, const std::vector<std::string>& names,
                             const std::function<void(std::string_view)>& onLine,
                             const std::function<void()>& onTick);

}  // namespace domainreg::cli
