#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "registry/answers/cache.h"
#include "registry/fleet/storebreaker.h"
#include "registry/fleet/storedvalue.h"

struct redisContext;

namespace domainreg::registry {

// Where the shared store listens: "redis://HOST:PORT[/DB]" or "unix:///path".
struct SharedEndpoint {
    std::string host;  // empty for a Unix socket
    int port = 6379;
    std::string socketPath;
    int database = 0;
};
std::optional<SharedEndpoint> parseSharedEndpoint(std::string_view url, std::string* error);
// A blocking hiredis connection to `at`, made within `timeout`, with that time-out on its
// calls and its database selected; null with `error` set on failure. The caller frees it.
redisContext* connectSharedStore(const SharedEndpoint& at, std::chrono::milliseconds timeout,
                                 std::string* error);

struct SharedStoreConfig {
    SharedEndpoint endpoint;
    std::string prefix = "domainreg:";         // put before every key
    std::chrono::milliseconds timeout{50};     // for connecting, and for each batch of commands
    std::chrono::seconds ttlRegistered{3600};  // lives of stored answers, as the local cache's
    std::chrono::seconds ttlFree{300};
    // After this many failed attempts in a row the store is left alone for `breakerPause`.
    int breakerFailures = 3;
    std::chrono::milliseconds breakerPause{2000};
    // The life given to a claim found without one (no instance writes such a claim), at most
    // the claim life asked for: the lookup limit, so that no name waits on it for longer.
    std::chrono::milliseconds strayClaimLife{10000};
};

// The store's key of a `kind` of entry ("answer", "claim", "backoff", "turn") for `name`.
std::string sharedKey(std::string_view prefix, std::string_view kind, std::string_view name);
// Answers, lookups in flight and registry back-offs shared by every instance through a Redis
// server (hiredis). Every call returns at once: the commands run on a thread of the store's
// own, in batches, each batch bounded by the time-out, and the callbacks run on that thread
// (or on the caller's when the store is stopped). They must not block. A store that cannot
// be reached is never an error to the caller: it reports Unavailable and the caller does the
// work itself. After `breakerFailures` failed attempts in a row the store is not tried for
// `breakerPause` (said once in the log); it reconnects by itself afterwards.
class SharedStore {
public:
    enum class Status {
        Hit,            // an answer is stored
        Claimed,        // no answer; this instance now holds the name's lookup
        HeldElsewhere,  // no answer; another instance is looking the name up
        HeldHere,       // no answer; this instance is looking the name up already
        BackedOff,      // no answer; the name's registry asked every instance to wait
        Unavailable,    // the store could not be asked
    };
    struct Fetch {
        Status status = Status::Unavailable;
        std::optional<SharedAnswer> found;                     // Hit only
        std::chrono::system_clock::time_point backOffUntil{};  // BackedOff only
        std::string holder;  // HeldElsewhere, HeldHere: the claim's holder as read, if any
    };
    using FetchCallback = std::function<void(const Fetch&)>;
    // Zero: go ahead; else how long to wait before asking again.
    using PaceCallback = std::function<void(std::chrono::milliseconds wait)>;
    using LogSink = std::function<void(const std::string&)>;

    using Counters = SharedCounters;

    SharedStore(SharedStoreConfig config, LogSink log);
    ~SharedStore();
    SharedStore(const SharedStore&) = delete;
    SharedStore& operator=(const SharedStore&) = delete;

    // The stored answer for `name`; without one, the back-off of its `registry` (empty: none
    // looked for); without that, claims the name's lookup for `claimLife` unless another
    // instance holds it. `after` delays the attempt (a poll). `readFirst` false: the caller has
    // just read that no answer is stored, so the store goes straight to the claim.
    void fetchOrClaim(const std::string& name, const std::string& registry,
                      std::chrono::milliseconds claimLife, FetchCallback done,
                      std::chrono::milliseconds after = std::chrono::milliseconds{0},
                      bool readFirst = true);
    // A later look at a name whose lookup `holder` (Fetch::holder) held: answered as
    // fetchOrClaim, but read together with the other looks at its registry's names due by
    // then, in one MGET of their answers and claims. Only a name whose claim is gone or has
    // another holder goes on to fetchOrClaim's script. So the store's load grows with the
    // registries names wait on, not with the names: a look that joins may come a little early.
    void awaitAnswer(const std::string& name, const std::string& registry,
                     const std::string& holder, std::chrono::milliseconds claimLife,
                     FetchCallback done, std::chrono::milliseconds after);
    // Stores an answer for its verdict's time to live (unknown answers are not stored).
    void store(const std::string& name, const AnswerCache::Answer& answer);
    // Gives up this instance's claim on `name` (another instance's claim is left alone).
    // Until then the claim is renewed for its whole life every fifth of it, however long the
    // lookup waits for its registry; an instance that stops leaves its claims to lapse.
    void release(const std::string& name);
    // The registry's turn for one request: this instance's for `life` unless another instance
    // has it or this one has used it (turnUsed); a turn this instance was given and has not
    // used is given again. Without it the wait is what is left of the turn, at most `interval`
    // (a turn not used yet ends sooner once it is). A store that cannot be asked says go ahead
    // (each instance then keeps the interval by itself).
    void pace(const std::string& registry, std::chrono::milliseconds interval,
              std::chrono::milliseconds life, PaceCallback done);
    // The request this instance's turn was for went out: the turn, if it is still this
    // instance's, is marked used and ends `interval` from now (another instance's turn is left
    // alone).
    void turnUsed(const std::string& registry, std::chrono::milliseconds interval);
    // A registry's back-off: no instance asks it before `until`.
    void setBackOff(const std::string& registry, std::chrono::system_clock::time_point until);

    // Calls `done` on the store's thread after `after`, without asking the store; when the
    // store stops first, at once on the stopping thread. False (and `done` is not called) when
    // the store is stopped already.
    bool later(std::chrono::milliseconds after, std::function<void()> done);

    // Fails whatever is queued and stops the thread; later calls answer Unavailable at once.
    void shutdown();

    Counters counters() const;

private:
    struct Command;
    struct Connection;

    void submit(Command command, std::chrono::milliseconds after = std::chrono::milliseconds{0});
    Command fetchCommand(const std::string& name, const std::string& registry,
                         std::chrono::milliseconds claimLife, FetchCallback done) const;
    void run();
    void execute(std::vector<Command>& batch);
    bool ensureConnected(std::string* error);
    void failed(const std::string& why);
    void succeeded();
    std::string key(std::string_view kind, std::string_view name) const;
    void hold(const std::string& claimKey, std::chrono::milliseconds life);
    // Store thread, under the mutex: commands renewing the claims held, when they are due.
    void renewals(std::vector<Command>& batch);
    void forget(const std::vector<std::string>& claimKeys);
    std::chrono::seconds ttlFor(const AnswerCache::Answer& answer) const;

    const SharedStoreConfig m_config;
    const std::string m_owner;  // this instance's mark on its claims

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    using Queue = std::multimap<std::chrono::steady_clock::time_point, std::unique_ptr<Command>>;
    Queue m_queue;
    // By registry: the queued read of looks at its names that later looks still join.
    std::unordered_map<std::string, Queue::iterator> m_openLooks;
    bool m_stopping = false;
    // The claims this instance holds, by key, with their lives; each renewed when due, those
    // due together in one command.
    struct Held {
        std::chrono::milliseconds life;
        std::chrono::steady_clock::time_point renewal;  // when it is renewed next
    };
    std::unordered_map<std::string, Held> m_held;
    std::chrono::steady_clock::time_point m_nextRenewal =
        std::chrono::steady_clock::time_point::max();

    // Store thread only.
    std::unique_ptr<Connection> m_connection;
    StoreBreaker m_breaker;

    std::thread m_thread;  // last: starts once the members above exist
};

}  // namespace domainreg::registry
