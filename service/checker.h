#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "registry/answers/cache.h"
#include "registry/answers/overrides.h"
#include "registry/engine/lookupengine.h"
#include "registry/fleet/sharedlookup.h"
#include "registry/fleet/sharedreader.h"
#include "registry/protocol/details.h"
#include "registry/text/verdict.h"
#include "service/apirequest.h"
#include "service/logwriter.h"
#include "service/metrics.h"

namespace domainreg::service {

// What a check needs besides the request.
struct CheckServices {
    registry::AnswerCache& cache;
    registry::LookupEngine& engine;
    const registry::Overrides& overrides;
    Metrics& metrics;
    LogWriter& log;
    const SuffixDirectory& suffixes;  // the names the API answers for
    const AccessPolicy& access;       // who may use the API
    // Set with a shared cache: lookups go through it instead of straight to the engine.
    registry::SharedLookups* shared = nullptr;
    const registry::SharedStore* sharedStore = nullptr;
    // With a shared cache: reads stored answers on the front's own thread, so that a check
    // the store answers waits for no other thread.
    registry::SharedReader* sharedReader = nullptr;
    // More of /metrics (the RDAP bootstrap refresh's); may be empty.
    std::function<std::string()> moreMetrics;
};

// What a single API answer or a bulk line says, from any of the three places an answer
// comes from (an override, the local cache, a lookup).
struct Found {
    registry::Verdict verdict = registry::Verdict::Unknown;
    std::string_view source;
    std::string host;
    std::chrono::system_clock::time_point checkedAt{};
    registry::DomainDetails details;
    std::string reason;
    std::chrono::seconds retryAfter{};
    std::string_view reasonCode = {};
};

// What an unknown answer asks the caller to wait at least before trying again.
inline constexpr std::chrono::seconds kUnknownRetryAfter{30};

// A lookup's answer as the client is told it.
Found fromLookup(const registry::LookupResult& result);

// The answer to a single check (no input) or a bulk line (with the input it answers).
std::string foundJson(std::string_view name, std::string_view unicode, const Found& found,
                      std::optional<std::string_view> input = std::nullopt,
                      std::string_view reducedFrom = {});

// The way from a name to its answer: an override, the local cache, the shared store read on
// the front's thread, then the fleet (with a shared cache) or the engine, whose answer the
// local cache keeps.
class Checker {
public:
    explicit Checker(const CheckServices& services) : m_services(services) {}

    // An override or a cached answer; nullopt when the name needs a registry.
    std::optional<Found> answerAtHand(const std::string& name) const;

    // The front's thread: looks `request.name` up, the shared store first when it can be read
    // from here. `park` runs once, before any answer can come; `done` gets the answer, settled
    // (see `settle`), on any thread.
    void lookUp(registry::LookupRequest request, const std::function<void()>& park,
                registry::LookupCallback done) const;

    // Any thread: the fleet or the engine, without the read on the front's thread. `done` gets
    // the answer as it came: pass it to `settle`.
    void submit(registry::LookupRequest request, registry::LookupCallback done,
                registry::SharedLookups::Read read = registry::SharedLookups::Read::Nothing) const;

    // A submitted lookup's answer, with the time it came and its host when the engine did not
    // say, kept in the local cache (the fleet's lookups fill it themselves).
    registry::LookupResult settle(std::string_view name, const registry::LookupResult& raw) const;

    // Lookups of `client` waiting: with a shared cache also those waiting on another
    // instance's lookup or on a registry's back-off, outside the engine.
    std::size_t queuedFor(const std::string& client) const;

private:
    const CheckServices& m_services;
};

}  // namespace domainreg::service
