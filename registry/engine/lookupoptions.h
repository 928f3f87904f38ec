#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "registry/text/textparse.h"

namespace CLI {
class App;
}

// Reading the registry options of the command line. addLookupOptions() is in the
// domainreg::lookup_options library (it needs CLI11); the rest is in domainreg::registry.
namespace domainreg::registry {

struct LookupConfig;

// Least time between two requests to one registry, by suffix. A time set for a top-level domain
// covers every suffix under it ("cn" covers "com.cn"), as the WHOIS table does.
class RegistryIntervals {
public:
    // Reads "SUFFIX=SECONDS" (the --registry-interval option; fractions allowed, at most an
    // hour); false with `error` set when malformed.
    bool set(std::string_view option, std::string* error);
    // Zero when none is set.
    std::chrono::milliseconds intervalFor(std::string_view suffix) const;
    // Calls `visit(suffix, interval)` for each suffix set.
    template <typename Visit>
    void forEach(Visit visit) const {
        for (const auto& [suffix, interval] : m_intervals) {
            visit(suffix, interval);
        }
    }

private:
    std::map<std::string, std::chrono::milliseconds, std::less<>> m_intervals;
};

// The options that say where and how registries are asked. The check service and the command
// that runs the lookup engine itself take the same ones, with the same defaults and checks.
struct LookupOptions {
    std::string bootstrapFile;
    std::vector<std::string> whois;
    std::string caFile;
    double connectTimeout = 5;
    double lookupTimeout = 10;
    int perRegistry = 4;
    std::vector<std::string> intervals;  // SUFFIX=SECONDS
};

// Adds --rdap-bootstrap, --whois, --cacert, --connect-timeout, --lookup-timeout,
// --per-registry and --registry-interval to `app`, bound to `options`.
void addLookupOptions(CLI::App& app, LookupOptions& options);

// The lookup settings the options give; nullopt with `error` set to a one-line reason when a
// file cannot be read or a value is malformed.
std::optional<LookupConfig> lookupConfig(const LookupOptions& options, std::string* error);

}  // namespace domainreg::registry
