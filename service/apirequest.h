#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "registry/answers/answerjson.h"
#include "registry/routing/suffixdirectory.h"
#include "registry/text/utf8.h"

// The JSON API's reading of requests: names, bulk bodies, and who may ask.
namespace domainreg::service {

using registry::ApiName;
using registry::isUtf8;
using registry::kMaxBulkBody;
using registry::SuffixDirectory;

// The percent-decoded value of the query's one "name" parameter; nullopt when the query has
// none, more than one, another parameter, or a broken %XX.
std::optional<std::string> nameParameter(std::string_view query);

// A bulk body read into its names, or the status and error of its refusal.
struct BulkBody {
    std::vector<std::string> names;  // as sent, blank lines left out
    unsigned status = 0;             // 0: read; else 400 or 413
    std::string error;
};

enum class BodyType { Json, Lines };

// application/json is a JSON array, text/plain one name per line; any other type is read as
// JSON when its first non-blank byte is '[' or '{'.
BodyType bodyTypeFor(std::string_view contentType, std::string_view body);
BulkBody readBulkBody(std::string_view body, BodyType type, std::size_t maxNames);

// Whom the API answers: requests whose Host names this service, and browsers' requests from
// its own origin or an allowed one.
struct AccessDecision {
    unsigned status = 0;  // 0: allowed; else 421 or 403
    std::string error;
    std::string corsOrigin;  // an allowed foreign origin, to be named in the CORS headers
};

class AccessPolicy {
public:
    // `listenAddress` as bound ("127.0.0.1:8341", "[::1]:8341"); hosts as "name" (any port)
    // or "name:port"; origins as "scheme://host[:port]".
    AccessPolicy(std::string listenAddress, std::vector<std::string> allowedHosts,
                 std::vector<std::string> allowedOrigins);

    AccessDecision decide(std::optional<std::string_view> host,
                          std::optional<std::string_view> origin) const;

private:
    bool hostAllowed(std::string_view host) const;

    std::vector<std::string> m_hosts;  // lower case
    std::vector<std::string> m_origins;
};

}  // namespace domainreg::service
