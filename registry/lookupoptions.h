#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "registry/lookupengine.h"

namespace CLI {
class App;
}

namespace domainreg::registry {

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

// Seconds as given on the command line (fractions allowed), rounded to milliseconds.
std::chrono::milliseconds millisFromSeconds(double seconds);

// The whole content of a file; nullopt when it cannot be read.
std::optional<std::string> readWholeFile(const std::string& path);

}  // namespace domainreg::registry
