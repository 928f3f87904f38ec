// domainreg-checkd: answers the window's check requests from the registries' own public data
// (RDAP, WHOIS), with a cache, and says "unknown" (503) rather than guess.
#include <curl/curl.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "registry/answers/cache.h"
#include "registry/answers/overrides.h"
#include "registry/engine/lookupengine.h"
#include "registry/engine/lookupoptions.h"
#include "registry/fleet/sharedlookup.h"
#include "registry/fleet/sharedreader.h"
#include "registry/fleet/sharedstore.h"
#include "service/httpfront.h"
#include "service/metrics.h"
#include "service/platform.h"
#include "service/routeupkeep.h"

namespace {

using namespace domainreg;

constexpr const char* kDefaultListen = "127.0.0.1:8341";
// Descriptors kept back from client connections: the listening socket, the registries'
// connections, the logs.
constexpr unsigned long kReservedDescriptors = 256;
// Blocks at least this large (request bodies) are mapped on their own, so that the memory of a
// body goes back to the system when the body goes.
constexpr std::size_t kMappedBlock = 128 * 1024;

struct Options {
    std::string listen = kDefaultListen;
    registry::LookupOptions lookup;
    std::size_t cacheEntries = 100000;
    long ttlRegistered = 3600;
    long ttlFree = 300;
    std::string overridesFile;
    std::vector<std::string> allowedHosts;
    std::vector<std::string> allowedOrigins;
    std::string sharedCache;  // empty: no shared cache
    std::string sharedPrefix = "domainreg:";
    double sharedTimeout = registry::SharedStoreConfig{}.timeout.count() / 1000.0;
    std::vector<std::string> trustedProxies;
    service::FrontLimits limits;
    service::UpkeepOptions upkeep;
};

// Goes straight to stderr and adds the newline itself, so it works before the log writer exists.
void complain(const std::string& message) {
    std::fprintf(stderr, "domainreg-checkd: %s\n", message.c_str());
}

// The connection limit the open-file limit can hold, after raising the latter as far as allowed.
unsigned connectionsWithinFileLimit(unsigned wanted) {
    const unsigned long files = service::platform::raiseOpenFileLimit();
    const unsigned long kept = kReservedDescriptors + service::HttpFront::kRefusalRoom;
    // With the default 16384 connections and 256 + 64 = 320 descriptors kept back, a limit of
    // 16704 or more grants the wish in full. A result of 0 also leaves the wanted number as it is.
    if (files == 0 || files >= wanted + kept) {
        return wanted;
    }
    // Twice the reserve is where the two formulas meet: 1024 files leave 1024 - 320 = 704
    // connections, while 512 files are split in half, giving 256. Without the split, a limit below
    // 320 would wrap around in the unsigned subtraction.
    const auto room = static_cast<unsigned>(files > 2 * kept ? files - kept : files / 2);
    complain("at most " + std::to_string(room) + " connections at once: the open-file limit is " +
             std::to_string(files));
    return room;
}

// No file given yields an empty table, which counts as success; nullopt means the file could not
// be read or parsed, and the reason has been printed by then.
std::optional<registry::Overrides> overrides(const Options& options) {
    if (options.overridesFile.empty()) {
        return registry::Overrides{};
    }
    const auto text = registry::readWholeFile(options.overridesFile);
    if (!text) {
        complain("cannot read " + options.overridesFile);
        return std::nullopt;
    }
    std::string error;
    auto parsed = registry::parseOverrides(*text, &error);
    if (!parsed) {
        complain(options.overridesFile + ": " + error);
    }
    return parsed;
}

// The shared cache's settings from the options; nullopt after saying what is wrong.
std::optional<registry::SharedStoreConfig> sharedStoreConfig(const Options& options) {
    std::string error;
    auto endpoint = registry::parseSharedEndpoint(options.sharedCache, &error);
    if (!endpoint) {
        complain("--shared-cache " + options.sharedCache + ": " + error);
        return std::nullopt;
    }
    registry::SharedStoreConfig config;
    config.endpoint = std::move(*endpoint);
    config.prefix = options.sharedPrefix;
    // At least one millisecond, even when a tiny positive option converts to zero.
    config.timeout =
        std::max(registry::millisFromSeconds(options.sharedTimeout), std::chrono::milliseconds{1});
    // The same two lifetimes also go to the in-memory cache in main().
    config.ttlRegistered = std::chrono::seconds{options.ttlRegistered};
    config.ttlFree = std::chrono::seconds{options.ttlFree};
    return config;
}

}  // namespace

int main(int argc, char** argv) {
    // First of all: every thread inherits this mask, so a stop signal at any moment of start-up
    // or of the drain waits for waitForStopSignal instead of ending the process.
    service::platform::blockStopSignals();
    Options options;
    CLI::App app{
        "Answers domainreg's check requests from the registries' public data (RDAP, WHOIS).\n"
        "An answer it cannot get from the registry is 503 (unknown), never a guess.",
        "domainreg-checkd"};
    // An option given twice takes its last value, so a wrapper's defaults can be overridden.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.set_version_flag("--version", std::string("domainreg-checkd ") + DOMAINREG_VERSION);
    app.add_option("--listen", options.listen,
                   "ADDR:PORT to serve on ([::1]:PORT for IPv6; ignored under systemd socket "
                   "activation)")
        ->capture_default_str();
    registry::addLookupOptions(app, options.lookup);
    service::addUpkeepOptions(app, options.upkeep);
    app.add_option("--cache-entries", options.cacheEntries,
                   "answers kept in memory (least recently used go first; 0: no cache)")
        ->capture_default_str();
    app.add_option("--ttl-registered", options.ttlRegistered,
                   "seconds a registered answer is kept (0: not cached)")
        ->check(CLI::NonNegativeNumber)
        ->capture_default_str();
    app.add_option("--ttl-free", options.ttlFree,
                   "seconds a not-registered answer is kept (0: not cached)")
        ->check(CLI::NonNegativeNumber)
        ->capture_default_str();
    app.add_option("--max-queued-per-client", options.limits.maxQueuedPerClient,
                   "names one address may have waiting, from submission to answer (with "
                   "--shared-cache also on other instances' lookups and back-offs); a bulk check "
                   "over it is refused")
        ->check(CLI::Range(std::size_t{1}, std::size_t{100000000}))
        ->capture_default_str();
    app.add_option("--overrides", options.overridesFile,
                   "file of lines 'name registered|free' answered without asking a registry")
        ->check(CLI::ExistingFile);
    app.add_option("--shared-cache", options.sharedCache,
                   "redis://HOST:PORT[/DB] or unix:///path: answers, lookups in flight, "
                   "back-offs and registry intervals shared with other instances through Redis "
                   "(off when not given)");
    app.add_option("--shared-cache-prefix", options.sharedPrefix,
                   "put before every key in the shared cache")
        ->capture_default_str();
    app.add_option("--shared-cache-timeout", options.sharedTimeout,
                   "seconds the shared cache may take to answer before it is passed over")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    app.add_option("--trusted-proxy", options.trustedProxies,
                   "ADDR of a balancer or proxy that names the client: by a PROXY protocol "
                   "header (v1 or v2, as HAProxy's send-proxy) or, failing that, the last "
                   "X-Forwarded-For entry (repeatable; from other peers both are ignored)")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_option("--max-connections", options.limits.connections,
                   "client connections open at once, all addresses together; more are closed at "
                   "once (lowered to fit the open-file limit)")
        ->check(CLI::Range(1u, 1000000u))
        ->capture_default_str();
    app.add_option("--max-per-client", options.limits.perClient,
                   "client connections open at once from one address (the one a PROXY header "
                   "names; with X-Forwarded-For, the balancer's); more are closed at once")
        ->check(CLI::Range(1u, 1000000u))
        ->capture_default_str();
    app.add_option("--idle-timeout", options.limits.idleTimeoutSeconds,
                   "seconds a connection may send and take nothing before it is closed")
        ->check(CLI::Range(1u, 86400u))
        ->capture_default_str();
    app.add_option("--request-timeout", options.limits.requestTimeoutSeconds,
                   "seconds a client has to send a whole request and take its answer, and a kept "
                   "connection to start the next; waiting for a registry does not count")
        ->check(CLI::Range(1u, 86400u))
        ->capture_default_str();
    app.add_option("--stream-heartbeat", options.limits.heartbeatSeconds,
                   "seconds of silence after which a bulk stream gets a heartbeat line, so "
                   "that balancers keep it while names wait (0: none)")
        ->check(CLI::Range(0u, 3600u))
        ->capture_default_str();
    app.add_option("--bulk-max", options.limits.bulkMax,
                   "names in one bulk request (POST /v1/check); more: 413")
        ->check(CLI::Range(std::size_t{1}, std::size_t{1000000}))
        ->capture_default_str();
    app.add_option("--max-body-memory", options.limits.bodyMemory,
                   "BYTES of request bodies held at once, all connections together; a bulk "
                   "check over it is refused (503, Retry-After) before its body is read")
        ->check(CLI::Range(std::size_t{1} << 20, std::size_t{1} << 40))
        ->capture_default_str();
    app.add_option("--allowed-host", options.allowedHosts,
                   "HOST[:PORT] the API also answers for, besides the listening address and "
                   "localhost:PORT (repeatable)")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_option("--allow-origin", options.allowedOrigins,
                   "ORIGIN (scheme://host[:port]) whose pages may call the API, answered with "
                   "CORS headers (repeatable)")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        return app.exit(error);
    }

    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        complain("libcurl could not be initialised");
        return 1;
    }
    std::string error;
    auto config = registry::lookupConfig(options.lookup, &error);
    if (!config) {
        complain(error);
    }
    auto known = overrides(options);
    for (const std::string& proxy : options.trustedProxies) {
        const auto address = service::platform::canonicalAddress(proxy);
        if (!address) {
            complain("--trusted-proxy " + proxy + ": not an IPv4 or IPv6 address");
            curl_global_cleanup();
            return 1;
        }
        options.limits.trustedProxies.push_back(*address);
    }
    std::optional<registry::SharedStoreConfig> sharedConfig;
    if (!options.sharedCache.empty()) {
        sharedConfig = sharedStoreConfig(options);
    }
    if (!config || !known || (!options.sharedCache.empty() && !sharedConfig)) {
        curl_global_cleanup();
        return 1;
    }
    auto referral = service::makeReferral(options.upkeep, *config->routing->current(), &error);
    if (!referral) {
        complain(error);
        curl_global_cleanup();
        return 1;
    }
    config->referral = std::move(*referral);
    registry::BootstrapSnapshot starting =
        service::startingBootstrap(options.upkeep, options.lookup, *config->routing,
                                   [](const std::string& line) { complain(line); });
    auto listening = service::platform::openListenSocket(options.listen, &error);
    if (!listening) {
        complain(error);
        curl_global_cleanup();
        return 1;
    }

    options.limits.connections = connectionsWithinFileLimit(options.limits.connections);
    service::platform::mapLargeBlocks(kMappedBlock);
    const auto drainLimit = config->lookupTimeout + std::chrono::seconds{5};
    service::SuffixDirectory suffixes(config->routing);
    suffixes.referUnlistedTlds(config->referral != nullptr);
    {
        registry::AnswerCache cache(options.cacheEntries,
                                    std::chrono::seconds{options.ttlRegistered},
                                    std::chrono::seconds{options.ttlFree});
        service::LogWriter log;  // outlives the front and the engine: their last lines get out
        const auto lookupLimit = config->lookupTimeout;
        const std::shared_ptr<registry::RoutingHolder> routing = config->routing;
        // The store outlives the engine, which asks it for its registries' turns; both are
        // stopped below before anything goes, the store first, so that its last callbacks
        // still reach the engine and the shared lookups.
        std::optional<registry::SharedStore> store;
        std::optional<registry::SharedReader> reader;  // the front's own reads of the store
        if (sharedConfig) {
            const auto sharedLog = [&log](const std::string& line) {
                log.write("domainreg-checkd: " + line);
            };
            sharedConfig->strayClaimLife = lookupLimit;
            reader.emplace(*sharedConfig, sharedLog);
            store.emplace(std::move(*sharedConfig), sharedLog);
            registry::SharedStore& fleet = *store;
            config->fleet.permit =
                [&fleet](const std::string& registry, std::chrono::milliseconds interval,
                         std::chrono::milliseconds life, registry::SharedStore::PaceCallback done) {
                    fleet.pace(registry, interval, life, std::move(done));
                };
            config->fleet.sent = [&fleet](const std::string& registry,
                                          std::chrono::milliseconds interval) {
                fleet.turnUsed(registry, interval);
            };
            config->fleet.backedOff = [&fleet](const std::string& registry,
                                               std::chrono::system_clock::time_point until) {
                fleet.setBackOff(registry, until);
            };
        }
        registry::LookupEngine engine(std::move(*config));
        std::optional<registry::SharedLookups> shared;
        if (store) {
            shared.emplace(*store, engine, cache, lookupLimit,
                           [routing](const std::string& suffix) {
                               return routing->current()->routeFor(suffix)->registryKey;
                           });
        }
        auto refresher = service::makeRefresher(
            options.upkeep, options.lookup, starting,
            [routing](const registry::BootstrapSnapshot& table) {
                service::installBootstrap(*routing, table);
            },
            [&log](const std::string& line) { log.write("domainreg-checkd: " + line + "\n"); },
            &error);
        if (!refresher) {
            complain(error);
            return 1;
        }
        service::Metrics metrics;
        const service::AccessPolicy access(listening->address, options.allowedHosts,
                                           options.allowedOrigins);
        service::HttpFront front(
            {cache, engine, *known, metrics, log, suffixes, access, shared ? &*shared : nullptr,
             store ? &*store : nullptr, reader ? &*reader : nullptr,
             [&refresher] { return *refresher ? (*refresher)->renderMetrics() : std::string(); }},
            options.limits);
        if (!front.start(listening->fd, &error)) {
            complain(error);
            return 1;
        }
        std::fprintf(stderr, "domainreg-checkd: listening on %s\n", listening->address.c_str());
        if (*refresher) {
            (*refresher)->start();
        }

        const int signal = service::platform::waitForStopSignal();
        std::fprintf(stderr, "domainreg-checkd: signal %d: finishing the checks in flight\n",
                     signal);
        front.stopAccepting();
        if (*refresher) {
            (*refresher)->stop();
        }
        if (!front.waitIdle(std::chrono::duration_cast<std::chrono::milliseconds>(drainLimit))) {
            complain("stopping with requests still open");
        }
        if (store) {
            store->shutdown();  // what still waits for it goes to the engine
        }
        engine.shutdown();  // what still waits for a registry is answered as unknown
    }
    curl_global_cleanup();
    std::fprintf(stderr, "domainreg-checkd: stopped\n");
    return 0;
}
