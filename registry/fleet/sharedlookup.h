#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "registry/answers/cache.h"
#include "registry/engine/lookupengine.h"
#include "registry/fleet/sharedstore.h"

namespace domainreg::registry {

// A lookup the whole fleet shares: the shared store's answer when it has one; else, while
// another instance holds the name's lookup, its answer once stored (polled, within the lookup
// limit; a bulk name for as long as its client waits); else, unless the name's registry asked
// the fleet to wait (a rate limit any instance saw, stored by the engine's FleetPacing), this
// instance's own engine, whose answer is then stored for the others. A single check meeting
// such a back-off is answered Unknown; a bulk name waits for its end and tries again, however
// often, for as long as its client waits. When the store is away the engine is asked at once, as
// without a store. Answers from the store go into the local cache with what is left of their
// lives. A second lookup of a name this instance is already asking for waits for that answer
// the same way, so every request keeps its own limit and cancellation.
class SharedLookups {
public:
    // The registry key of a suffix, as the engine routes it: for requests without a route.
    using RegistryOf = std::function<std::string(const std::string& suffix)>;

    SharedLookups(SharedStore& store, LookupEngine& engine, AnswerCache& cache,
                  std::chrono::milliseconds lookupLimit, RegistryOf registryOf);

    // What the caller already read from the store before asking.
    enum class Read {
        Nothing,        // nothing: the lookup starts by reading the store
        NothingStored,  // no usable answer is stored: it starts with the claim
        StoreFailed,    // the store did not answer: the engine is asked at once
    };

    // `done` runs once, on the store's or the engine's thread; it must not block. The caller
    // stores nothing in the local cache: this does.
    void lookup(LookupRequest request, LookupCallback done, Read read = Read::Nothing);

    // An answer the caller read from the store itself: put in the local cache with what is
    // left of its life, and returned as the lookup's result.
    LookupResult take(const std::string& name, const SharedAnswer& found);

    // Lookups answered by another instance's registry request.
    unsigned long long answeredElsewhere() const { return m_answeredElsewhere.load(); }

    // The lookups of `client` (LookupRequest::client) not yet answered, wherever they wait:
    // for the engine, for another lookup's answer, for a registry's back-off to end. A lookup
    // is counted off before its callback runs.
    std::size_t queuedFor(const std::string& client) const;

private:
    struct Flight;
    using ClientCount = std::pair<const std::string, std::size_t>;
    ClientCount* enter(const std::string& client);
    void finish(Flight& flight, const LookupResult& result);
    void attempt(const std::shared_ptr<Flight>& flight, std::chrono::milliseconds after,
                 bool readFirst = true);
    // How long a claim taken for the flight lives unless renewed: a bulk name's a minute.
    std::chrono::milliseconds claimLife(const Flight& flight) const;
    // What a look at the store found; the next look, if the name still waits.
    void found(const std::shared_ptr<Flight>& flight, const SharedStore::Fetch& fetch);
    void askEngine(const std::shared_ptr<Flight>& flight, bool claimed);
    // A bulk name's wait for its registry's back-off to end, then its next attempt.
    void waitOut(const std::shared_ptr<Flight>& flight,
                 std::chrono::system_clock::time_point until);

    SharedStore& m_store;
    LookupEngine& m_engine;
    AnswerCache& m_cache;
    const std::chrono::milliseconds m_lookupLimit;
    const RegistryOf m_registryOf;
    std::atomic<unsigned long long> m_answeredElsewhere{0};
    mutable std::mutex m_clientsMutex;
    std::unordered_map<std::string, std::size_t> m_clients;  // lookups not yet answered
};

}  // namespace domainreg::registry
