// The registry options' CLI11 binding, apart from their reading so that the registry library
// needs no CLI11.
#include <CLI/CLI.hpp>

#include "registry/engine/lookupoptions.h"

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

}  // namespace domainreg::registry
