#include "registry/lookupoptions.h"

#include <CLI/CLI.hpp>
#include <fstream>
#include <sstream>

namespace domainreg::registry {

void addLookupOptions(CLI::App& app, LookupOptions& options) {
    app.add_option("--rdap-bootstrap", options.bootstrapFile,
                   "RDAP base URLs from a file in IANA's dns.json format, instead of the "
                   "bundled copy of IANA's file")
        ->check(CLI::ExistingFile);
    app.add_option("--whois", options.whois,
                   "SUFFIX=HOST[:PORT]: WHOIS server of a suffix, asked before RDAP and the "
                   "bundled root zone table (repeatable; cn covers the whole .cn family)")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_option("--cacert", options.caFile,
                   "PEM file of CAs trusted besides the system's for the registries' TLS")
        ->check(CLI::ExistingFile);
    app.add_option("--connect-timeout", options.connectTimeout, "seconds to connect to a registry")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    app.add_option("--lookup-timeout", options.lookupTimeout,
                   "seconds for a whole lookup, waiting for a free registry slot included")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    app.add_option("--per-registry", options.perRegistry,
                   "requests in flight per registry; more checks wait their turn")
        ->check(CLI::Range(1, 1000))
        ->capture_default_str();
    app.add_option("--registry-interval", options.intervals,
                   "SUFFIX=SECONDS: least time between two requests to the suffix's registry "
                   "(repeatable; fractions allowed; cn covers the whole .cn family; with "
                   "--shared-cache, across every instance sharing it)")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

std::optional<LookupConfig> lookupConfig(const LookupOptions& options, std::string* error) {
    LookupConfig config;
    RdapBootstrap bootstrap = RdapBootstrap::bundled();
    WhoisTable whois = WhoisTable::bundled();
    if (!options.bootstrapFile.empty()) {
        const auto text = readWholeFile(options.bootstrapFile);
        if (!text) {
            *error = "cannot read " + options.bootstrapFile;
            return std::nullopt;
        }
        std::string why;
        auto read = RdapBootstrap::parse(*text, &why);
        if (!read) {
            *error = options.bootstrapFile + ": " + why;
            return std::nullopt;
        }
        bootstrap = std::move(*read);
    }
    for (const std::string& option : options.whois) {
        std::string why;
        if (!whois.set(option, &why)) {
            *error = "--whois " + option + ": " + why;
            return std::nullopt;
        }
    }
    if (!options.bootstrapFile.empty() || !options.whois.empty()) {
        config.routing = std::make_shared<RoutingHolder>(
            std::make_shared<const Routing>(std::move(bootstrap), std::move(whois)));
    }
    if (!options.caFile.empty()) {
        if (!readWholeFile(options.caFile)) {
            *error = "cannot read " + options.caFile;
            return std::nullopt;
        }
        config.extraCaFile = options.caFile;
    }
    for (const std::string& option : options.intervals) {
        std::string why;
        if (!config.intervals.set(option, &why)) {
            *error = "--registry-interval " + option + ": " + why;
            return std::nullopt;
        }
    }
    config.connectTimeout = millisFromSeconds(options.connectTimeout);
    config.lookupTimeout = millisFromSeconds(options.lookupTimeout);
    config.perRegistry = options.perRegistry;
    return config;
}

std::chrono::milliseconds millisFromSeconds(double seconds) {
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000 + 0.5));
}

std::optional<std::string> readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace domainreg::registry
