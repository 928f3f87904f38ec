#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "registry/names.h"
#include "registry/routes.h"
#include "registry/utf8.h"

// The JSON API's reading of requests: names, bulk bodies, and who may ask.
namespace domainreg::service {

// The most bytes a bulk body may have.
inline constexpr std::size_t kMaxBulkBody = 1 << 20;

using registry::isUtf8;

// A name the API was asked about, resolved to a registrable name, or why it cannot be one.
struct ApiName {
    registry::DomainName domain;
    std::string suffix;  // the suffix with a route that the name sits directly under
    std::string error;   // empty when `domain` is valid

    bool ok() const { return error.empty(); }
};

// The suffixes the service has a route for: every RDAP top-level domain, every WHOIS suffix,
// and the window's second-level suffixes under them.
class SuffixDirectory {
public:
    SuffixDirectory(registry::RdapBootstrap bootstrap, registry::WhoisTable whois);

    // A whole name (UTF-8, A- or U-labels, any case, an optional final dot) as one label
    // directly under the longest suffix with a route.
    ApiName resolve(std::string_view input) const;
    // {"bulk_max":N,"suffixes":[{"suffix":..,"source":"rdap","base":..}|{..,"host":..}]}
    std::string suffixesJson(std::size_t bulkMax) const;
    // Names under a TLD that no table has (and that is not set aside for special use) resolve
    // to it, for IANA's WHOIS server to be asked; off: "no registry known".
    void referUnlistedTlds(bool refer) { m_referUnlisted = refer; }

private:
    bool isSuffix(std::string_view suffix) const;

    registry::RdapBootstrap m_bootstrap;
    registry::WhoisTable m_whois;
    bool m_referUnlisted = false;
};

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
