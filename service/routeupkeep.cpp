#include "service/routeupkeep.h"

#include <CLI/CLI.hpp>

#include "registry/text/timestamps.h"
#include "service/statedir.h"

namespace domainreg::service {

namespace {

// Without a recent copy the first refresh comes this soon after start (or after the interval,
// when that is shorter).
constexpr std::chrono::seconds kFirstRefresh{30};

std::string savedPath(const UpkeepOptions& options) {
    return options.stateDir + "/" + kSavedBootstrapName;
}

}  // namespace

void addUpkeepOptions(CLI::App& app, UpkeepOptions& options) {
    options.stateDir = statedir::defaultDirectory();
    app.add_option("--rdap-bootstrap-url", options.bootstrapUrl,
                   "where IANA's RDAP bootstrap file (dns.json) is fetched again while running")
        ->capture_default_str();
    app.add_option("--rdap-bootstrap-refresh", options.refresh,
                   "how often the RDAP bootstrap file is fetched again: SECONDS or a number with "
                   "s, m, h or d (0: never; off by default with --rdap-bootstrap)")
        ->capture_default_str()
        ->each([&options](const std::string&) { options.refreshGiven = true; });
    app.add_option("--rdap-bootstrap-timeout", options.refreshTimeout,
                   "seconds a refresh may take, connecting and the whole transfer; a slower one "
                   "keeps the table in use")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    app.add_option("--state-dir", options.stateDir,
                   "directory where the last good RDAP bootstrap file is kept for the next start "
                   "(empty: nothing is kept)")
        ->capture_default_str();
    app.add_option("--iana-whois", options.ianaWhois,
                   "HOST[:PORT] of IANA's WHOIS server, asked once for a TLD no table has "
                   "(empty: never asked)")
        ->capture_default_str();
}

registry::BootstrapSnapshot startingBootstrap(const UpkeepOptions& options,
                                              const registry::LookupOptions& lookup,
                                              registry::RoutingHolder& routing,
                                              const LogLine& log) {
    const std::shared_ptr<const registry::Routing> current = routing.current();
    registry::BootstrapSnapshot snapshot;
    snapshot.table = std::make_shared<const registry::RdapBootstrap>(current->bootstrap());
    snapshot.publication = registry::parseRfc3339(current->bootstrap().publication());
    // A deployer's file is used as it is unless refreshing it was asked for too.
    if (options.stateDir.empty() || (!lookup.bootstrapFile.empty() && !options.refreshGiven)) {
        return snapshot;
    }
    const auto saved = registry::readWholeFile(savedPath(options));
    if (!saved) {
        return snapshot;
    }
    std::string why;
    auto newer = registry::savedBootstrapIfNewer(*saved, snapshot, &why);
    if (!newer) {
        log("rdap bootstrap: the copy in " + savedPath(options) + " is not used: " + why);
        return snapshot;
    }
    installBootstrap(routing, *newer);
    log("rdap bootstrap: the copy in " + savedPath(options) + ", published " +
        registry::rfc3339(*newer->publication) + ", " +
        std::to_string(newer->table->bases().size()) + " TLDs");
    return std::move(*newer);
}

void installBootstrap(registry::RoutingHolder& routing, const registry::BootstrapSnapshot& table) {
    // The WHOIS servers set with --whois stay as they are; only the RDAP table is new.
    routing.replace(
        std::make_shared<const registry::Routing>(*table.table, routing.current()->whois()));
}

std::optional<std::unique_ptr<registry::BootstrapRefresher>> makeRefresher(
    const UpkeepOptions& options, const registry::LookupOptions& lookup,
    registry::BootstrapSnapshot current,
    std::function<void(const registry::BootstrapSnapshot&)> install, LogLine log,
    std::string* error) {
    const auto interval = registry::parseInterval(options.refresh);
    if (!interval) {
        *error = "--rdap-bootstrap-refresh " + options.refresh +
                 ": expected SECONDS or a number with s, m, h or d, at most a year";
        return std::nullopt;
    }
    if (!options.bootstrapUrl.starts_with("https://") &&
        !options.bootstrapUrl.starts_with("http://")) {
        *error = "--rdap-bootstrap-url " + options.bootstrapUrl + ": not an http(s) URL";
        return std::nullopt;
    }
    if (interval->count() == 0 || (!lookup.bootstrapFile.empty() && !options.refreshGiven)) {
        return std::unique_ptr<registry::BootstrapRefresher>();
    }
    registry::BootstrapRefresher::Config config;
    config.url = options.bootstrapUrl;
    config.interval = *interval;
    config.limits.transferLimit = registry::millisFromSeconds(options.refreshTimeout);
    config.limits.connectLimit = std::min(config.limits.connectLimit, config.limits.transferLimit);
    // A copy fetched within the interval (before a restart, say) is not fetched again at once.
    config.firstDelay = std::min<std::chrono::milliseconds>(*interval, kFirstRefresh);
    if (!options.stateDir.empty()) {
        const std::string dir = options.stateDir;
        if (const auto age = statedir::age(savedPath(options)); age && *age < *interval) {
            config.firstDelay = *interval - *age;
        }
        config.save = [dir](std::string_view text, std::string* why) {
            return statedir::writeAtomically(dir, kSavedBootstrapName, text, why);
        };
    }
    config.install = std::move(install);
    config.log = std::move(log);
    return std::make_unique<registry::BootstrapRefresher>(std::move(config), std::move(current));
}

std::optional<std::shared_ptr<registry::IanaReferral>> makeReferral(
    const UpkeepOptions& options, const registry::Routing& routing, std::string* error) {
    if (options.ianaWhois.empty()) {
        return std::shared_ptr<registry::IanaReferral>();
    }
    const auto server = registry::parseWhoisAddress(options.ianaWhois);
    if (!server) {
        *error = "--iana-whois " + options.ianaWhois + ": expected HOST[:PORT]";
        return std::nullopt;
    }
    registry::IanaReferral::Config config;
    config.server = *server;
    for (const auto& [suffix, whois] : routing.whois().servers()) {
        config.trustedHosts.insert(whois.host);
    }
    return std::make_shared<registry::IanaReferral>(config);
}

}  // namespace domainreg::service
