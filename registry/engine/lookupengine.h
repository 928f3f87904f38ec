#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "registry/answers/lookup.h"
#include "registry/engine/lookupoptions.h"
#include "registry/routing/ianareferral.h"
#include "registry/routing/routes.h"

namespace domainreg::registry {

struct LookupConfig;
struct RegistryCounters;

// Asks registries over RDAP (HTTPS) and WHOIS (TCP port 43) on one thread that drives every
// transfer through one libcurl multi handle, so a stalled registry holds up nothing else.
// Concurrent lookups of one name share one registry request. At most `perRegistry` requests
// run per registry; the rest wait in that registry's queue, where free slots are handed out
// round-robin between clients (a client's single checks before its bulk names), at least the
// registry's interval apart (with a FleetPacing, apart from other instances' requests too: each
// waits for the fleet's turn, asked for without blocking the thread). After a rate-limit answer
// the registry is not asked again until its Retry-After (or the back-off) has passed: single
// checks get Unknown meanwhile, bulk names wait; then it gets one request at a time until one
// of them is answered without a rate limit. Each registry's pace is learned (additive
// increase, multiplicative decrease): a rate limit doubles the interval between its requests
// (from `firstPace` when it had none); answers bring it back towards the shortest interval
// answered without a limit and, after many, a little below it. A configured interval is the
// pace it starts from and never goes below.
// Requires curl_global_init.
class LookupEngine {
public:
    explicit LookupEngine(LookupConfig config);
    ~LookupEngine();
    LookupEngine(const LookupEngine&) = delete;
    LookupEngine& operator=(const LookupEngine&) = delete;

    // Answers every pending lookup as Unknown and stops the thread; later lookups are answered
    // Unknown at once.
    void shutdown();

    // Looks up `name` (lower-case A-label form) whose suffix is `suffix`, as a single check of
    // an unnamed client.
    void lookup(std::string name, std::string suffix, LookupCallback done);
    // Looks up one name for a client; `done` is called exactly once.
    void lookup(LookupRequest request, LookupCallback done);

    // Lookups of `client` submitted and not yet answered (each submission counts, also when it
    // shares a registry request). Safe from any thread.
    std::size_t queuedFor(const std::string& client) const;

    // Requests and failures so far, by registry key.
    std::map<std::string, RegistryCounters> counters() const;

private:
    struct Scheduler;
    std::unique_ptr<Scheduler> m_scheduler;
};

// What the engine is given.

// Registry attempts of a bulk name whose request a single check's deadline cut short before it
// is answered Unknown. Rate limits spend none: a bulk name waits them out.
constexpr int kBulkAttempts = 3;

// What the engine shares with other instances asking the same registries; both optional.
// Calls return at once; callbacks may run on any thread and must not block.
struct FleetPacing {
    // For a registry with an interval: asks for the fleet's turn to send it one request, to be
    // held for `life` (the interval and then some). `done(wait)` runs once: zero to send now
    // (also when the fleet cannot be asked: the interval is then kept by this instance alone),
    // else to ask again after `wait`, at most the interval.
    std::function<void(const std::string& registry, std::chrono::milliseconds interval,
                       std::chrono::milliseconds life,
                       std::function<void(std::chrono::milliseconds wait)> done)>
        permit;
    // The request a turn was given for goes out now (its connection made): the turn is to end
    // `interval` from now, wherever the time since it was given went. Until then a turn given
    // lives the interval plus the connect time-out, so that no other instance sends meanwhile.
    std::function<void(const std::string& registry, std::chrono::milliseconds interval)> sent;
    // The registry asked to be left alone until `until`.
    std::function<void(const std::string& registry, std::chrono::system_clock::time_point until)>
        backedOff;
};

struct LookupConfig {
    // The routing tables, shared with whoever resolves names (and may replace them).
    std::shared_ptr<RoutingHolder> routing = std::make_shared<RoutingHolder>();
    RegistryIntervals intervals;  // none by default
    std::string extraCaFile;      // trusted besides the system's CAs; empty: the system's only
    std::chrono::milliseconds connectTimeout{5000};
    std::chrono::milliseconds lookupTimeout{10000};  // for the whole lookup, queueing included
    int perRegistry = 4;                             // requests in flight per registry
    // The most a registry that asked to wait (429, a WHOIS rate-limit text) without saying how
    // long is left alone; it is left alone for its pace, doubled at each rate limit.
    std::chrono::milliseconds backOff{10000};
    // The least time between two requests to a registry of no known rate once it has limited:
    // many WHOIS servers allow about one query a second.
    std::chrono::milliseconds firstPace{1100};
    std::size_t maxReply = 1 << 20;  // bytes of one registry reply
    FleetPacing fleet;               // none: intervals and back-offs are this instance's
    // Asked for the WHOIS server of a top-level domain missing from both tables; null: such
    // names get Unknown at once. The engine stops it when it stops.
    std::shared_ptr<IanaReferral> referral;
};

struct RegistryCounters {
    unsigned long long requests = 0;
    unsigned long long failures = 0;
};

}  // namespace domainreg::registry
