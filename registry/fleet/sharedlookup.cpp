#include "registry/fleet/sharedlookup.h"

#include <algorithm>
#include <memory>
#include <utility>

namespace domainreg::registry {

namespace {

using Clock = std::chrono::steady_clock;
using SystemClock = std::chrono::system_clock;

// How often a check waiting for another instance's lookup looks for its answer; a bulk name,
// which may wait for minutes, looks less often the longer it waits.
constexpr std::chrono::milliseconds kPollInterval{25};
constexpr std::chrono::milliseconds kLongestBulkPoll{250};
// The life of a bulk name's claim. A bulk name may wait long for its registry's pace while
// its claim is held, and the holder renews each claim five times in its life: a minute's life
// keeps that to 2 Redis calls per 12 s a name (about 170 a second for 1 000 names waiting).
// Should the holder die, others take the name over once the minute is out.
constexpr std::chrono::milliseconds kBulkClaimLife{60000};
// How often a bulk name waiting out a registry's back-off sees whether its client went away.
constexpr std::chrono::milliseconds kCancelCheck{200};

}  // namespace

struct SharedLookups::Flight {
    SharedLookups* lookups = nullptr;
    ClientCount* client = nullptr;  // counted from the lookup's start to its answer
    LookupRequest request;
    LookupCallback done;
    std::string registry;
    std::string holder;  // of the claim last seen, while another lookup holds the name
    Clock::time_point deadline;
    bool waited = false;  // another instance held the lookup at some point
    std::chrono::milliseconds pollEvery = kPollInterval;

    bool cancelled() const { return request.cancelled && request.cancelled->load(); }

    // Answers Unknown, for `detail`, without an answer from a registry.
    void unknown(std::string detail, bool namingRegistry = false,
                 std::chrono::seconds retryAfter = std::chrono::seconds{0}) {
        LookupResult result;
        result.source = "shared";
        if (namingRegistry) {
            result.registry = registry;
        }
        result.detail = std::move(detail);
        result.retryAfter = retryAfter;
        lookups->finish(*this, result);
    }
};

SharedLookups::SharedLookups(SharedStore& store, LookupEngine& engine, AnswerCache& cache,
                             std::chrono::milliseconds lookupLimit, RegistryOf registryOf)
    : m_store(store),
      m_engine(engine),
      m_cache(cache),
      m_lookupLimit(lookupLimit),
      m_registryOf(std::move(registryOf)) {}

SharedLookups::ClientCount* SharedLookups::enter(const std::string& client) {
    std::lock_guard lock(m_clientsMutex);
    auto& entry = *m_clients.try_emplace(client, 0).first;
    ++entry.second;
    return &entry;
}

void SharedLookups::finish(Flight& flight, const LookupResult& result) {
    if (ClientCount* client = std::exchange(flight.client, nullptr)) {
        std::lock_guard lock(m_clientsMutex);
        if (--client->second == 0) {
            m_clients.erase(m_clients.find(client->first));
        }
    }
    flight.done(result);
}

std::size_t SharedLookups::queuedFor(const std::string& client) const {
    std::lock_guard lock(m_clientsMutex);
    const auto found = m_clients.find(client);
    return found == m_clients.end() ? 0 : found->second;
}

void SharedLookups::lookup(LookupRequest request, LookupCallback done, Read read) {
    auto flight = std::make_shared<Flight>();
    flight->lookups = this;
    flight->client = enter(request.client);
    // The route resolved with the name names its registry; routing the suffix again is only
    // for requests made without one.
    flight->registry = request.route  ? request.route->registryKey
                       : m_registryOf ? m_registryOf(request.suffix)
                                      : std::string();
    flight->request = std::move(request);
    flight->done = std::move(done);
    flight->deadline =
        flight->request.bulk ? Clock::time_point::max() : Clock::now() + m_lookupLimit;
    if (read == Read::StoreFailed) {
        // One wait for a store that does not answer is all a check is given.
        askEngine(flight, false);
        return;
    }
    attempt(flight, std::chrono::milliseconds{0}, read == Read::Nothing);
}

LookupResult SharedLookups::take(const std::string& name, const SharedAnswer& found) {
    const auto left = found.expiresAt - SystemClock::now();
    const auto now = Clock::now();
    m_cache.storeAnswer(name, found.answer, now,
                        now + std::chrono::duration_cast<Clock::duration>(left));
    LookupResult result;
    result.verdict = found.answer.verdict;
    result.source = "shared";
    result.details = found.answer.details;
    result.host = found.answer.host;
    result.checkedAt = found.answer.checkedAt;
    return result;
}

std::chrono::milliseconds SharedLookups::claimLife(const Flight& flight) const {
    return flight.request.bulk ? std::max(m_lookupLimit, kBulkClaimLife) : m_lookupLimit;
}

void SharedLookups::attempt(const std::shared_ptr<Flight>& flight, std::chrono::milliseconds after,
                            bool readFirst) {
    m_store.fetchOrClaim(
        flight->request.name, flight->registry, claimLife(*flight),
        [this, flight](const SharedStore::Fetch& fetch) { found(flight, fetch); }, after,
        readFirst);
}

void SharedLookups::found(const std::shared_ptr<Flight>& flight, const SharedStore::Fetch& fetch) {
    switch (fetch.status) {
        case SharedStore::Status::Hit: {
            if (flight->waited) {
                m_answeredElsewhere.fetch_add(1, std::memory_order_relaxed);
            }
            finish(*flight, take(flight->request.name, *fetch.found));
            return;
        }
        case SharedStore::Status::BackedOff: {
            // A bulk name waits for the back-off's end and tries again, as the engine
            // does with a rate limit it meets itself; a single check is answered.
            if (flight->request.bulk) {
                waitOut(flight, fetch.backOffUntil);
                return;
            }
            flight->unknown(
                "registry asked to wait (429)", true,
                std::chrono::ceil<std::chrono::seconds>(fetch.backOffUntil - SystemClock::now()));
            return;
        }
        case SharedStore::Status::Claimed:
            askEngine(flight, true);
            return;
        case SharedStore::Status::Unavailable:
            askEngine(flight, false);
            return;
        case SharedStore::Status::HeldElsewhere:
            flight->waited = true;
            break;
        case SharedStore::Status::HeldHere:
            break;
    }
    // Someone is looking the name up: its answer is awaited here, so that this
    // request keeps its own limit and cancellation. Should the lookup end without
    // an answer, its claim goes and the next poll claims the name for this request.
    if (flight->cancelled()) {
        flight->unknown("cancelled");
        return;
    }
    if (flight->deadline - Clock::now() <= kPollInterval) {
        flight->unknown("the lookup under way did not end in time");
        return;
    }
    const auto every = flight->pollEvery;
    if (flight->request.bulk) {
        flight->pollEvery = std::min(every * 2, kLongestBulkPoll);
    }
    // The next look goes with the others at the registry's names.
    flight->holder = fetch.holder;
    m_store.awaitAnswer(
        flight->request.name, flight->registry, flight->holder, claimLife(*flight),
        [this, flight](const SharedStore::Fetch& next) { found(flight, next); }, every);
}

void SharedLookups::waitOut(const std::shared_ptr<Flight>& flight, SystemClock::time_point until) {
    if (flight->cancelled()) {
        flight->unknown("cancelled", true);
        return;
    }
    // A stopped store cannot time the wait: the lookup goes on without it (to the engine).
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - SystemClock::now());
    if (left.count() <= 0 || !m_store.later(std::min(left, kCancelCheck),
                                            [this, flight, until] { waitOut(flight, until); })) {
        attempt(flight, std::chrono::milliseconds{0});
    }
}

void SharedLookups::askEngine(const std::shared_ptr<Flight>& flight, bool claimed) {
    LookupRequest request = flight->request;
    m_engine.lookup(std::move(request), [this, flight, claimed](const LookupResult& result) {
        const std::string& name = flight->request.name;
        if (result.verdict != Verdict::Unknown) {
            const auto checkedAt = result.checkedAt == SystemClock::time_point{}
                                       ? SystemClock::now()
                                       : result.checkedAt;
            const AnswerCache::Answer answer{result.verdict, result.details, result.host,
                                             checkedAt};
            m_cache.storeAnswer(name, answer, Clock::now());
            m_store.store(name, answer);  // before the release, so waiters find it
        }
        if (claimed) {
            m_store.release(name);
        }
        finish(*flight, result);
    });
}

}  // namespace domainreg::registry
