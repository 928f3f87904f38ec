#include "registry/lookupoptions.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

#include "core/asciitext.h"
#include "registry/lookupengine.h"
#include "registry/names.h"

namespace domainreg::registry {

namespace {

constexpr std::chrono::milliseconds kLongestInterval{3600 * 1000};

// Seconds written as digits with an optional fraction ("2", "0.5"), at most kLongestInterval.
std::optional<std::chrono::milliseconds> parseSeconds(std::string_view text) {
    const bool plain = !text.empty() && text.front() != '.' && text.back() != '.' &&
                       std::count(text.begin(), text.end(), '.') <= 1 &&
                       std::all_of(text.begin(), text.end(),
                                   [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
    double value = 0;
    if (!plain ||
        std::from_chars(text.data(), text.data() + text.size(), value).ec != std::errc{}) {
        return std::nullopt;
    }
    if (value * 1000 > static_cast<double>(kLongestInterval.count())) {
        return std::nullopt;
    }
    return std::chrono::milliseconds(static_cast<long long>(value * 1000 + 0.5));
}

}  // namespace

std::optional<SuffixOption> readSuffixOption(std::string_view option, std::string_view form,
                                             std::string* error) {
    auto fail = [error](std::string_view reason) -> std::optional<SuffixOption> {
        if (error) {
            *error = reason;
        }
        return std::nullopt;
    };
    const std::size_t equals = option.find('=');
    if (equals == std::string_view::npos) {
        return fail("expected " + std::string(form));
    }
    SuffixOption read{asciiLowered(option.substr(0, equals)), option.substr(equals + 1)};
    const bool ascii = std::all_of(read.suffix.begin(), read.suffix.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii) {
        // An IDN suffix given by its U-labels.
        auto aLabels = normalizeName(option.substr(0, equals));
        if (!aLabels) {
            return fail("the suffix is not a domain suffix");
        }
        read.suffix = std::move(*aLabels);
    }
    if (!isLdhName(read.suffix)) {
        return fail("the suffix is not a domain suffix");
    }
    return read;
}

bool RegistryIntervals::set(std::string_view option, std::string* error) {
    const auto read = readSuffixOption(option, "SUFFIX=SECONDS", error);
    if (!read) {
        return false;
    }
    const auto interval = parseSeconds(read->value);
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

std::chrono::milliseconds millisFromSeconds(double seconds) {
    // The cast truncates, so adding 0.5 first rounds non-negative values to the nearest
    // millisecond: 1.2346 gives 1235.1, then 1235.
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000 + 0.5));
}

std::optional<std::string> readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    // For an empty file this inserts nothing and sets failbit on `text`, yet str() still returns
    // an empty string, so nullopt means only that opening failed.
    text << in.rdbuf();
    return text.str();
}

}  // namespace domainreg::registry
