#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "registry/engine/lookupoptions.h"
#include "registry/routing/bootstraprefresh.h"
#include "registry/routing/ianareferral.h"

namespace CLI {
class App;
}

// How the service keeps its routes current: IANA's RDAP bootstrap file fetched again while it
// runs and kept in the state directory, and IANA's WHOIS server asked about TLDs no table has.
namespace domainreg::service {

struct UpkeepOptions {
    std::string bootstrapUrl = std::string(registry::kIanaBootstrapUrl);
    std::string refresh = "24h";
    double refreshTimeout = 60;
    std::string stateDir;  // set to the default by addUpkeepOptions
    std::string ianaWhois = std::string(registry::kIanaWhois);
    bool refreshGiven = false;  // --rdap-bootstrap-refresh was on the command line
};

// Adds --rdap-bootstrap-url, --rdap-bootstrap-refresh, --rdap-bootstrap-timeout, --state-dir
// and --iana-whois to `app`, bound to `options`.
void addUpkeepOptions(CLI::App& app, UpkeepOptions& options);

// The name of the copy kept in the state directory.
inline constexpr const char* kSavedBootstrapName = "rdap-dns.json";

using LogLine = std::function<void(const std::string& line)>;

// The RDAP table to start with: the copy kept in the state directory when it is newer than the
// bundled table (or than the deployer's file, when --rdap-bootstrap-refresh asks to refresh
// that), else the table `routing` holds. Puts it in `routing`.
registry::BootstrapSnapshot startingBootstrap(const UpkeepOptions& options,
                                              const registry::LookupOptions& lookup,
                                              registry::RoutingHolder& routing, const LogLine& log);

// Swaps `table` in as the RDAP table of the routing in use; checks under way keep the
// snapshot they took.
void installBootstrap(registry::RoutingHolder& routing, const registry::BootstrapSnapshot& table);

// The refresher the options ask for (not started); null when refreshing is off: interval 0,
// or a deployer's file without --rdap-bootstrap-refresh. nullopt with `error` set when an
// option is malformed.
std::optional<std::unique_ptr<registry::BootstrapRefresher>> makeRefresher(
    const UpkeepOptions& options, const registry::LookupOptions& lookup,
    registry::BootstrapSnapshot current,
    std::function<void(const registry::BootstrapSnapshot&)> install, LogLine log,
    std::string* error);

// IANA's WHOIS referral as the options set it, trusting the hosts of `routing`'s WHOIS table;
// null when --iana-whois is empty. nullopt with `error` set when the address is malformed.
std::optional<std::shared_ptr<registry::IanaReferral>> makeReferral(
    const UpkeepOptions& options, const registry::Routing& routing, std::string* error);

}  // namespace domainreg::service
