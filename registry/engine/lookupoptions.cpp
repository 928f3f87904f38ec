#include "registry/engine/lookupoptions.h"

#include "core/asciitext.h"
#include "registry/engine/lookupengine.h"
#include "registry/text/names.h"
#include "registry/text/textparse.h"

namespace domainreg::registry {

namespace {

constexpr std::chrono::milliseconds kLongestInterval{3600 * 1000};

}  // namespace

bool RegistryIntervals::set(std::string_view option, std::string* error) {
    const auto read = readSuffixOption(option, "SUFFIX=SECONDS", error);
    if (!read) {
        return false;
    }
    const auto interval = parseSeconds(read->value, kLongestInterval);
    if (!interval) {
        if (error) {
            *error = "the seconds are not a number from 0 to 3600";
        }
        return false;
    }
    m_intervals.insert_or_assign(read->suffix, *interval);
    return true;
}

std::chrono::milliseconds RegistryIntervals::intervalFor(std::string_view suffix) const {
    const auto* interval = nearestSuffixEntry(m_intervals, asciiLowered(suffix));
    return interval ? *interval : std::chrono::milliseconds{0};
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

}  // namespace domainreg::registry
