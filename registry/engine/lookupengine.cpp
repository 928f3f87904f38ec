#include "registry/engine/lookupengine.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/asciitext.h"
#include "registry/engine/fleetturns.h"
#include "registry/engine/learnedpace.h"
#include "registry/engine/queueline.h"
#include "registry/engine/registryrequest.h"
#include "registry/engine/waitreports.h"
#include "registry/protocol/rdap.h"
#include "registry/protocol/whois.h"
#include "registry/routing/suffixdirectory.h"

namespace domainreg::registry {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::seconds;

// How long a registry that answered 429 without Retry-After is left alone, and the most a
// Retry-After can ask for.
constexpr seconds kLongestBackOff{3600};
// How often cancelled lookups and single checks past their deadline are looked for.
constexpr milliseconds kSweepEvery{200};
// How often the bulks' waits for their registries are looked at.
constexpr milliseconds kWaitLookEvery{500};

// Queued lookups per client address, shared with the threads that submit them.
using ClientCount = std::pair<const std::string, std::size_t>;

struct Submission {
    LookupRequest request;
    LookupCallback done;
    ClientCount* client;    // already counted
    bool referred = false;  // IANA's WHOIS server has been asked about its suffix
};

}  // namespace

// The scheduler: the engine's thread, the registries' queues and paces, the lookups waiting
// for an answer and the checks waiting for them. Each request it sends is a RegistryRequest
// (registry/registryrequest.h), which knows how to ask a registry; the scheduler decides
// when, and what its answer means for the registry's pace and the names waiting.
struct LookupEngine::Scheduler {
    // One check waiting for a name's answer. A bulk of thousands of names queues one of these
    // for each, so it holds no more than it must.
    struct Waiter {
        LookupCallback done;
        ClientCount* client;
        const std::atomic<bool>* cancelled;  // held in `flags` until the check is answered
        Clock::time_point deadline;          // a single check's; max() for a bulk name

        bool bulk() const { return deadline == Clock::time_point::max(); }
        bool isCancelled() const { return cancelled && cancelled->load(std::memory_order_relaxed); }
    };

    struct Registry;

    // A cancel flag with the number of waiting checks that read it: one per bulk, not per name;
    // with the waits told to the bulk.
    struct HeldFlag {
        std::shared_ptr<const std::atomic<bool>> flag;
        std::size_t checks = 0;
        BulkWaitReports waits;
    };

    struct Pending;

    using Line = QueueLine<Pending>;

    // One client's names at one registry: its single checks go before its bulk names.
    struct Lane {
        const ClientCount* client = nullptr;
        Line singles;
        Line bulk;
        bool inRotation = false;

        bool empty() const { return singles.empty() && bulk.empty(); }
    };

    struct Registry : LearnedPace {
        int inFlight = 0;
        Clock::time_point blockedUntil{};  // after a rate-limit answer
        // After a rate-limit answer, one request at a time until one sent after it is answered.
        bool probing = false;
        Clock::time_point limitedAt{};
        Clock::time_point nextStart{};  // the interval after the last request
        Clock::time_point lastAnsweredSent{};
        std::string key;
        std::string host;  // the host of its first route, for telling bulks of waits
        FleetTurn turn;    // registries with an interval, when the fleet shares pacing
        std::unordered_map<const ClientCount*, Lane> lanes;
        std::deque<Lane*> rotation;  // lanes with queued names; the front is served next
    };

    // Where the names of one suffix are asked.
    struct Target {
        Route route;
        std::string host;  // the route's host, without port
        Registry* registry = nullptr;
        const WhoisProfile* profile = nullptr;  // WHOIS: the suffix's registry's
    };

    // One request to a registry and what has come of it so far.
    struct Transfer : RegistryRequest {
        Clock::time_point sentAt{};
        // The time since the registry's last request answered without a limit was sent; -1
        // when none was.
        milliseconds gap{-1};
        // Limited by a single check's deadline to less than the lookup limit.
        bool shortened = false;
    };

    // One lookup of a name, shared by every check of that name that arrives while it waits or
    // runs.
    struct Pending {
        const std::string* name = nullptr;  // the key in `pending`
        Target* target = nullptr;
        std::vector<Waiter> waiters;
        Line* line = nullptr;  // where it is queued; null when not queued
        std::int64_t place = 0;
        std::unique_ptr<Transfer> transfer;  // while a request runs
        int attempts = 0;                    // requests that ended in a retry for bulk names
    };

    explicit Scheduler(LookupConfig c) : config(std::move(c)) {
        ca = caPolicy(config.extraCaFile);
        multi = curl_multi_init();
        config.intervals.forEach([this](std::string_view suffix, milliseconds interval) {
            const auto route = config.routing->current()->routeFor(suffix);
            if (route->asks()) {
                Registry& registry = registries[route->registryKey];
                registry.key = route->registryKey;
                registry.configured = std::max(registry.configured, interval);
                registry.interval = registry.configured;
            }
        });
        thread = std::thread([this] { run(); });
    }

    ~Scheduler() {
        shutdown();
        curl_multi_cleanup(multi);
    }

    void shutdown() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        curl_multi_wakeup(multi);
        if (thread.joinable()) {
            thread.join();
        }
        if (config.referral) {
            config.referral->stop();  // what waits for it is answered as shutting down
        }
    }

    ClientCount* enter(const std::string& client) {
        std::lock_guard lock(clientsMutex);
        auto& entry = *clients.try_emplace(client, 0).first;
        ++entry.second;
        return &entry;
    }

    void leave(ClientCount* client) {
        std::lock_guard lock(clientsMutex);
        if (--client->second == 0) {
            clients.erase(clients.find(client->first));
        }
    }

    std::size_t queuedFor(const std::string& client) const {
        std::lock_guard lock(clientsMutex);
        const auto found = clients.find(client);
        return found == clients.end() ? 0 : found->second;
    }

    // Counted off first, so that the callback already sees its client's count without it.
    void answer(Waiter& waiter, const LookupResult& result) {
        leave(waiter.client);
        waiter.done(result);
        release(waiter.cancelled);
    }

    // Keeps a check's cancel flag (and its bulk's listener) for as long as the check waits;
    // null for none.
    const std::atomic<bool>* hold(std::shared_ptr<const std::atomic<bool>> flag,
                                  WaitListener onWait) {
        const std::atomic<bool>* raw = flag.get();
        if (raw) {
            HeldFlag& held = flags[raw];
            if (held.checks++ == 0) {
                held.flag = std::move(flag);
                held.waits.listen(std::move(onWait));
            }
        }
        return raw;
    }

    void release(const std::atomic<bool>* raw) {
        if (const auto found = raw ? flags.find(raw) : flags.end();
            found != flags.end() && --found->second.checks == 0) {
            flags.erase(found);
        }
    }

    static bool hasBulk(const Pending& p) {
        return std::any_of(p.waiters.begin(), p.waiters.end(),
                           [](const Waiter& w) { return w.bulk(); });
    }

    // The earliest deadline of the single checks waiting for `p`; max() when none does.
    static Clock::time_point deadlineOf(const Pending& p) {
        auto deadline = Clock::time_point::max();
        for (const Waiter& w : p.waiters) {
            deadline = std::min(deadline, w.deadline);
        }
        return deadline;
    }

    static LookupResult shuttingDown() {
        LookupResult result;
        result.detail = "shutting down";
        result.checkedAt = std::chrono::system_clock::now();
        return result;
    }

    void submit(Submission submission) {
        bool queued = false;
        {
            std::lock_guard lock(mutex);
            if (!stopping) {
                incoming.push_back(std::move(submission));
                queued = true;
            }
        }
        if (queued) {
            curl_multi_wakeup(multi);
            return;
        }
        leave(submission.client);
        submission.done(shuttingDown());
    }

    void run() {
        Clock::time_point nextSweep{};
        Clock::time_point nextWaitLook{};
        for (;;) {
            std::vector<Submission> arrived;
            {
                std::lock_guard lock(mutex);
                if (stopping) {
                    break;
                }
                arrived.swap(incoming);
            }
            for (Submission& submission : arrived) {
                admit(std::move(submission));
            }
            arrived = {};
            turns.takeAnswers(Clock::now(), [this](const std::string& key) -> FleetTurn& {
                return registries[key].turn;
            });
            int running = 0;
            curl_multi_perform(multi, &running);
            // A finished transfer's slot goes to the next queued name, whose request then goes
            // out at once, before the finished lookups' callbacks run rather than a turn later.
            // What finishes meanwhile is taken too; its slots' requests go out next turn.
            deferAnswers = true;
            if (takeFinished()) {
                curl_multi_perform(multi, &running);
                takeFinished();
            }
            deferAnswers = false;
            for (auto& [waiters, result] : deferred) {
                for (Waiter& waiter : waiters) {
                    answer(waiter, result);
                }
            }
            deferred.clear();
            if (Clock::now() >= nextSweep) {
                sweep(Clock::now());
                nextSweep = Clock::now() + kSweepEvery;
            }
            if (Clock::now() >= nextWaitLook) {
                reportWaits(Clock::now());
                nextWaitLook = Clock::now() + kWaitLookEvery;
            }
            for (auto& [key, registry] : registries) {
                if (!registry.rotation.empty()) {
                    startQueued(registry);
                }
            }
            curl_multi_poll(multi, nullptr, 0, pollTimeout(Clock::now(), nextSweep), nullptr);
        }
        // Stopping: whatever is still pending gets an honest Unknown.
        while (!pending.empty()) {
            Pending& p = pending.begin()->second;
            if (p.transfer) {
                endTransfer(p);
            }
            finish(p, shuttingDown());
        }
        std::vector<Submission> left;
        {
            std::lock_guard lock(mutex);
            left.swap(incoming);
        }
        for (Submission& submission : left) {
            leave(submission.client);
            submission.done(shuttingDown());
        }
    }

    // Ends the transfers libcurl reports finished; false when there were none.
    bool takeFinished() {
        bool any = false;
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg == CURLMSG_DONE) {
                void* p = nullptr;
                curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &p);
                transferDone(*static_cast<Pending*>(p), message->data.result);
                any = true;
            }
        }
        return any;
    }

    LookupResult resultFor(const Pending& p) const {
        LookupResult result;
        result.source = p.target->route.kind == Route::Kind::Whois ? "whois" : "rdap";
        result.registry = p.target->route.registryKey;
        result.host = p.target->host;
        result.checkedAt = std::chrono::system_clock::now();
        return result;
    }

    static bool sameRoute(const Route& a, const Route& b) {
        return a.kind == b.kind && a.registryKey == b.registryKey && a.rdapBase == b.rdapBase &&
               a.whois.host == b.whois.host && a.whois.port == b.whois.port && a.tld == b.tld;
    }

    // Where names under the request's suffix are asked (its route as resolved, else the
    // suffix's route now); null when no registry can be asked for it.
    Target* targetFor(const LookupRequest& request) {
        const std::string& suffix = request.suffix;
        const std::shared_ptr<const Route> given = referredRoute(routeOf(request));
        const auto found = targets.find(suffix);
        if (found != targets.end() && sameRoute(found->second.route, *given)) {
            return &found->second;
        }
        Route route = *given;
        Target target;
        if (!route.asks()) {
            return nullptr;
        }
        if (route.kind == Route::Kind::Whois) {
            target.host = route.whois.host;
            target.profile = &whoisProfileFor(suffix);
        } else {
            if (auto origin = urlOrigin(route.rdapBase)) {
                target.host = std::move(origin->host);
            }
        }
        Registry& registry = registries[route.registryKey];
        registry.key = route.registryKey;
        if (registry.host.empty()) {
            registry.host = target.host;
        }
        registry.configured = std::max(registry.configured, config.intervals.intervalFor(suffix));
        registry.interval = std::max(registry.interval, registry.configured);
        target.registry = &registry;
        target.route = std::move(route);
        if (found != targets.end()) {  // the routing changed: names queued keep their target
            found->second = std::move(target);
            return &found->second;
        }
        return &targets.emplace(suffix, std::move(target)).first->second;
    }

    // The route a request was resolved with, else its suffix's route now.
    std::shared_ptr<const Route> routeOf(const LookupRequest& request) const {
        return request.route ? request.route : config.routing->current()->routeFor(request.suffix);
    }

    // An Unlisted route as IANA's WHOIS server (its cached answer) names it: WHOIS there.
    std::shared_ptr<const Route> referredRoute(std::shared_ptr<const Route> route) const {
        if (route->kind != Route::Kind::Unlisted || !config.referral) {
            return route;
        }
        auto referred = config.referral->cached(route->tld);
        if (!referred || !referred->server) {
            return route;
        }
        auto named = std::make_shared<Route>(*route);
        named->kind = Route::Kind::Whois;
        named->registryKey = referred->server->host;  // IANA names hosts on port 43
        named->whois = std::move(*referred->server);
        return named;
    }

    // A TLD missing from every table, not yet asked of IANA's WHOIS server.
    bool toBeReferred(const Submission& submission) const {
        if (!config.referral || submission.referred || pending.contains(submission.request.name)) {
            return false;
        }
        const auto route = routeOf(submission.request);
        return route->kind == Route::Kind::Unlisted && !isSpecialUseTld(route->tld);
    }

    // Asks IANA (or its cached answer) and submits the name again with the answer known.
    void refer(Submission submission) {
        submission.referred = true;
        const std::string tld = routeOf(submission.request)->tld;
        auto held = std::make_shared<Submission>(std::move(submission));
        config.referral->find(
            tld, [this, held](const IanaReferral::Outcome&) { submit(std::move(*held)); });
    }

    void admit(Submission submission) {
        if (toBeReferred(submission)) {
            refer(std::move(submission));
            return;
        }
        LookupRequest& request = submission.request;
        const auto now = Clock::now();
        Waiter waiter{std::move(submission.done), submission.client,
                      hold(std::move(request.cancelled),
                           request.bulk ? std::move(request.onWait) : WaitListener{}),
                      request.bulk ? Clock::time_point::max() : now + config.lookupTimeout};
        Pending* p = nullptr;
        if (auto found = pending.find(request.name); found != pending.end()) {
            p = &found->second;
        } else {
            Target* target = targetFor(request);
            if (!target) {
                LookupResult result;
                if (request.route && request.route->kind == Route::Kind::NoService) {
                    result.detail = "the registry of ." + request.route->tld +
                                    " offers no public WHOIS or RDAP service";
                    result.reasonCode = kNoPublicService;
                    result.source = "none";
                } else if (submission.referred) {
                    const std::string& tld = routeOf(request)->tld;
                    const auto referred = config.referral->cached(tld);
                    result.detail = referred ? referred->reason
                                             : "no route found: IANA's WHOIS server gave no "
                                               "answer for ." +
                                                   tld;
                    result.reasonCode = kNoRouteFound;
                    result.source = "none";
                } else {
                    result.detail = "no registry known for ." + request.suffix;
                }
                result.checkedAt = std::chrono::system_clock::now();
                answer(waiter, result);
                return;
            }
            auto [made, inserted] = pending.try_emplace(std::move(request.name));
            p = &made->second;
            p->name = &made->first;
            p->target = target;
        }
        Registry& registry = *p->target->registry;
        if (!waiter.bulk() && now < registry.blockedUntil) {
            answer(waiter, refusal(*p, registry, now));
            forgetIfIdle(*p);
            return;
        }
        if (waiter.bulk()) {
            p->attempts = std::max(p->attempts, request.attempts);
        }
        p->waiters.push_back(std::move(waiter));
        if (!p->transfer) {
            place(*p);
            startQueued(registry);
        }
    }

    // What a single check gets while its registry has asked to be left alone.
    LookupResult refusal(const Pending& p, const Registry& registry, Clock::time_point now) const {
        LookupResult result = resultFor(p);
        result.detail = "registry asked to wait (rate limited)";
        result.retryAfter = duration_cast<seconds>(registry.blockedUntil - now) + seconds{1};
        return result;
    }

    // Forgets a lookup that nobody waits for and that is neither queued nor running.
    void forgetIfIdle(Pending& p) {
        if (p.waiters.empty() && !p.transfer && !p.line) {
            pending.erase(pending.find(*p.name));
        }
    }

    // Queues `p` in the lane of its first single check's client, else of its first bulk
    // name's (at the front when `first`); moves it there when it is queued elsewhere.
    void place(Pending& p, bool first = false) {
        const auto single = std::find_if(p.waiters.begin(), p.waiters.end(),
                                         [](const Waiter& w) { return !w.bulk(); });
        const Waiter* lead = single != p.waiters.end() ? &*single : &p.waiters.front();
        Registry& registry = *p.target->registry;
        Lane& lane = registry.lanes[lead->client];
        Line& line = lead->bulk() ? lane.bulk : lane.singles;
        if (p.line == &line) {
            return;
        }
        unqueue(p);
        p.line = &line;
        p.place = first ? line.pushFront(&p) : line.push(&p);
        if (!lane.inRotation) {
            lane.client = lead->client;
            lane.inRotation = true;
            // A client with nothing queued is served next when it brings a single check: it
            // then waits for one free slot, whatever others have queued.
            if (lead->bulk()) {
                registry.rotation.push_back(&lane);
            } else {
                registry.rotation.push_front(&lane);
            }
        }
    }

    void unqueue(Pending& p) {
        if (p.line) {
            p.line->remove(p.place);
            p.line = nullptr;
        }
    }

    // The next queued lookup in round-robin order between the registry's clients.
    Pending* nextQueued(Registry& registry) {
        while (!registry.rotation.empty()) {
            Lane* lane = registry.rotation.front();
            registry.rotation.pop_front();
            Pending* p = nullptr;
            if (!lane->singles.empty()) {
                p = lane->singles.pop();
            } else if (!lane->bulk.empty()) {
                p = lane->bulk.pop();
            }
            if (lane->empty()) {
                registry.lanes.erase(lane->client);
            } else {
                registry.rotation.push_back(lane);
            }
            if (p) {
                p->line = nullptr;
                return p;
            }
        }
        return nullptr;
    }

    int slots(const Registry& registry) const { return registry.probing ? 1 : config.perRegistry; }

    // Starts queued lookups while the registry has free slots and is not to be left alone.
    void startQueued(Registry& registry) {
        const auto now = Clock::now();
        if (now < registry.blockedUntil) {
            refuseSingles(registry, now);
            return;
        }
        while (registry.inFlight < slots(registry) && now >= registry.nextStart &&
               turns.has(registry.turn, registry.key, registry.interval, !registry.rotation.empty(),
                         now)) {
            Pending* p = nextQueued(registry);
            if (!p) {
                registry.turn.lapse();  // a turn unused lapses
                return;
            }
            if (dropStale(*p, now)) {
                continue;
            }
            unqueue(*p);  // dropping some of its checks may have queued it again
            registry.nextStart = now + registry.interval;
            registry.turn.lapse();
            startTransfer(*p);
        }
    }

    // While the registry is to be left alone, its queued single checks get Unknown at once;
    // bulk names wait.
    void refuseSingles(Registry& registry, Clock::time_point now) {
        std::vector<Pending*> refused;
        for (auto& [client, lane] : registry.lanes) {
            while (!lane.singles.empty()) {
                Pending* p = lane.singles.pop();
                p->line = nullptr;
                refused.push_back(p);
            }
        }
        for (Pending* p : refused) {
            answerSome(
                *p, [](const Waiter& w) { return !w.bulk(); }, refusal(*p, registry, now));
        }
    }

    // Takes the waiters of `p` that `which` picks out of it; then queues `p` again for the
    // others (at the front when `first`), or forgets it (ending its request) when none is left.
    template <typename Which>
    std::vector<Waiter> takeWaiters(Pending& p, Which which, bool first = false) {
        std::vector<Waiter> taken;
        auto kept = p.waiters.begin();
        for (auto w = p.waiters.begin(); w != p.waiters.end(); ++w) {
            if (which(*w)) {
                taken.push_back(std::move(*w));
            } else {
                *kept++ = std::move(*w);
            }
        }
        p.waiters.erase(kept, p.waiters.end());
        settleWaiters(p, first);
        return taken;
    }

    // Answers the waiters of `p` that `which` picks with `result`.
    template <typename Which>
    void answerSome(Pending& p, Which which, const LookupResult& result) {
        for (Waiter& waiter : takeWaiters(p, which)) {
            answer(waiter, result);
        }
    }

    // After waiters left `p`: its queue follows those that are left; with none, its request
    // (if any) is ended and it is forgotten.
    void settleWaiters(Pending& p, bool first = false) {
        if (!p.waiters.empty()) {
            if (p.line || !p.transfer) {
                place(p, first);
            }
            return;
        }
        unqueue(p);
        if (p.transfer) {
            endTransfer(p);  // nobody waits for it any more; its slot goes to the next
            p.transfer.reset();
        }
        forgetIfIdle(p);
    }

    static bool isStale(const Waiter& w, Clock::time_point now) {
        return w.isCancelled() || w.deadline <= now;
    }

    // Answers the cancelled checks of `p` and its single checks past their deadline; true
    // when nobody is left and `p` is gone.
    bool dropStale(Pending& p, Clock::time_point now) {
        const auto stale = [now](const Waiter& w) { return isStale(w, now); };
        if (std::none_of(p.waiters.begin(), p.waiters.end(), stale)) {
            return false;
        }
        const bool last = std::all_of(p.waiters.begin(), p.waiters.end(), stale);
        LookupResult cancelled = resultFor(p);
        cancelled.detail = "cancelled";
        LookupResult late = resultFor(p);
        late.detail = p.transfer ? "timed out" : "timed out waiting for a free registry slot";
        if (std::any_of(p.waiters.begin(), p.waiters.end(),
                        [now](const Waiter& w) { return !w.isCancelled() && w.deadline <= now; })) {
            countFailure(p);
        }
        for (Waiter& waiter : takeWaiters(p, stale)) {  // `p` may be gone from here on
            answer(waiter, waiter.isCancelled() ? cancelled : late);
        }
        return last;
    }

    // Looks through every lookup for cancelled checks and single checks past their deadline.
    void sweep(Clock::time_point now) {
        std::vector<Pending*> stale;
        for (auto& [name, p] : pending) {
            if (std::any_of(p.waiters.begin(), p.waiters.end(),
                            [now](const Waiter& w) { return isStale(w, now); })) {
                stale.push_back(&p);
            }
        }
        for (Pending* p : stale) {
            dropStale(*p, now);
        }
    }

    // Begins an attempt: the first request for the name.
    void startTransfer(Pending& p) {
        p.transfer = std::make_unique<Transfer>();
        Transfer& t = *p.transfer;
        t.url = registryUrl(p.target->route, p.target->profile, *p.name);
        t.bodyLimit = config.maxReply;
        // A bulk name has the lookup limit for each attempt, a single check what is left of
        // its own.
        auto limit = duration_cast<milliseconds>(config.lookupTimeout);
        if (!hasBulk(p)) {
            const auto left = duration_cast<milliseconds>(deadlineOf(p) - Clock::now());
            t.shortened = left < limit;
            limit = std::clamp(left, milliseconds{1}, limit);
        }
        send(p, limit);
    }

    // Sends the transfer's request to its URL.
    void send(Pending& p, milliseconds limit) {
        Transfer& t = *p.transfer;
        Registry& registry = *p.target->registry;
        t.sentAt = Clock::now();
        t.gap = registry.lastAnsweredSent == Clock::time_point{}
                    ? milliseconds{-1}
                    : duration_cast<milliseconds>(t.sentAt - registry.lastAnsweredSent);
        t.goesOut = nullptr;
        if (turns.toldOfSending(registry.interval)) {
            // The fleet's turn starts counting from the request's going out.
            t.goesOut = [this, &registry] { config.fleet.sent(registry.key, registry.interval); };
        }
        const RequestSettings settings{p.target->route.kind == Route::Kind::Whois,
                                       config.connectTimeout, limit, &ca};
        const RegistryRequest::Start started = t.start(multi, settings, &p);
        if (started == RegistryRequest::Start::NoHandle) {
            LookupResult result = resultFor(p);
            result.detail = "out of memory";
            p.transfer.reset();
            finish(p, result);
            return;
        }
        ++registry.inFlight;
        {
            std::lock_guard lock(countersMutex);
            ++counters[p.target->route.registryKey].requests;
        }
        if (started == RegistryRequest::Start::Refused) {
            endTransfer(p);
            p.transfer.reset();
            LookupResult result = resultFor(p);
            result.detail = "libcurl refused an option";
            countFailure(p);
            finish(p, result);
        }
    }

    // Takes the request off the multi handle and frees its slot; what it read stays.
    void endTransfer(Pending& p) {
        p.transfer->close(multi);
        --p.target->registry->inFlight;
    }

    void transferDone(Pending& p, CURLcode code) {
        Transfer& t = *p.transfer;
        long status = 0;
        curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
        curl_off_t retryAfter = 0;
        curl_easy_getinfo(t.easy, CURLINFO_RETRY_AFTER, &retryAfter);
        char* location = nullptr;
        curl_easy_getinfo(t.easy, CURLINFO_REDIRECT_URL, &location);
        const std::string redirect = location ? location : "";
        endTransfer(p);
        Registry& registry = *p.target->registry;

        LookupResult result = resultFor(p);
        if (t.redirects > 0) {
            if (auto origin = urlOrigin(t.url)) {
                result.host = std::move(origin->host);
            }
        }
        bool rateLimited = false;
        bool retry = false;  // bulk names may try again
        if (code != CURLE_OK) {
            result.detail = t.tooLarge ? "reply over the size limit" : curl_easy_strerror(code);
            retry = code == CURLE_OPERATION_TIMEDOUT && t.shortened;
        } else if (p.target->route.kind == Route::Kind::Whois) {
            WhoisReading reading =
                readWhois(t.body, *p.name, *p.target->profile, p.target->route.registryKey);
            rateLimited = reading.rateLimited;
            result.verdict = reading.classification.verdict;
            result.details = std::move(reading.classification.details);
            result.detail = std::move(reading.reason);
        } else if (status == 429) {
            rateLimited = true;
        } else if (status >= 300 && status < 400 && !redirect.empty()) {
            if (followRedirect(p, redirect, result)) {
                startQueued(registry);
                return;
            }
        } else {
            Classification classified = classifyRdap(status, t.body, *p.name);
            result.verdict = classified.verdict;
            result.details = std::move(classified.details);
            result.detail = "RDAP status " + std::to_string(status);
        }
        if (rateLimited) {
            // A limit met by a request sent before the pace was last cut says nothing of the
            // pace in force.
            if (t.sentAt >= registry.lastCut) {
                registry.slowDown(t.gap, config.firstPace);
            }
            const milliseconds wait =
                retryAfter > 0 ? std::min<milliseconds>(seconds{retryAfter}, kLongestBackOff)
                               : std::min(registry.interval, config.backOff);
            registry.blockedUntil = std::max(registry.blockedUntil, Clock::now() + wait);
            if (config.fleet.backedOff) {
                config.fleet.backedOff(registry.key, std::chrono::system_clock::now() + wait);
            }
            result.retryAfter = std::chrono::ceil<seconds>(wait);
            result.detail = status == 429 ? "registry asked to wait (429)"
                                          : "registry asked to wait (rate limited)";
            retry = true;
            registry.probing = true;
            registry.limitedAt = Clock::now();
        } else if (code == CURLE_OK) {
            if (t.sentAt > registry.limitedAt) {
                registry.probing = false;
            }
            registry.lastAnsweredSent = std::max(registry.lastAnsweredSent, t.sentAt);
            registry.speedUp(t.gap);
        }
        p.transfer.reset();
        if (result.verdict == Verdict::Unknown) {
            countFailure(p);
        }
        if (retry && hasBulk(p) && (rateLimited || ++p.attempts < kBulkAttempts)) {
            // Single checks take the answer as it is; bulk names queue again: a request cut
            // short first in line, a rate-limited name at the back, so that a name the registry
            // keeps refusing cannot take every turn of its bulk's paced registry.
            for (Waiter& single : takeWaiters(
                     p, [](const Waiter& w) { return !w.bulk(); }, !rateLimited)) {
                answer(single, result);
            }
        } else {
            finish(p, result);
        }
        startQueued(registry);
    }

    // Follows a redirect that stays on the same scheme and leads to a registry host; false
    // (with the reason in `result`) for any other.
    bool followRedirect(Pending& p, const std::string& target, LookupResult& result) {
        Transfer& t = *p.transfer;
        if (const char* refusal = redirectRefusal(t.url, target, t.redirects,
                                                  config.routing->current()->bootstrap())) {
            result.detail = refusal;
            return false;
        }
        ++t.redirects;
        t.url = target;
        // The redirect is part of the attempt: it gets what is left of the first request's
        // time, as libcurl would have given a redirect it followed itself.
        auto limit = duration_cast<milliseconds>(config.lookupTimeout);
        if (!hasBulk(p)) {
            limit = std::clamp(duration_cast<milliseconds>(deadlineOf(p) - Clock::now()),
                               milliseconds{1}, limit);
        }
        send(p, limit);
        return true;
    }

    // Tells each bulk whose names wait for a paced or resting registry how many and for how
    // long, when that is worth telling or has changed much since it was told, and when the
    // wait is over.
    void reportWaits(Clock::time_point now) {
        for (auto& [key, registry] : registries) {
            const milliseconds rest =
                std::max(duration_cast<milliseconds>(registry.blockedUntil - now), milliseconds{0});
            std::unordered_map<const std::atomic<bool>*, std::size_t> waiting;
            std::vector<std::size_t> laneSizes;
            for (auto& [client, lane] : registry.lanes) {
                std::size_t size = 0;
                for (const Line* line : {&lane.singles, &lane.bulk}) {
                    for (const Pending* p : line->entries) {
                        if (!p) {
                            continue;
                        }
                        ++size;
                        for (const Waiter& w : p->waiters) {
                            if (w.bulk() && w.cancelled) {
                                ++waiting[w.cancelled];
                            }
                        }
                    }
                }
                laneSizes.push_back(size);
            }
            const std::string& host = registry.host.empty() ? registry.key : registry.host;
            for (auto& [raw, held] : flags) {
                if (!held.waits.listening()) {
                    continue;
                }
                const auto found = waiting.find(raw);
                const std::size_t count = found == waiting.end() ? 0 : found->second;
                held.waits.tell(&registry, host, count,
                                bulkWait(rest, registry.interval, laneSizes, count), now);
            }
        }
    }

    int pollTimeout(Clock::time_point now, Clock::time_point nextSweep) const {
        auto wake = now + milliseconds{1000};
        if (!pending.empty()) {
            wake = std::min(wake, nextSweep);
        }
        for (const auto& [key, registry] : registries) {
            if (!registry.rotation.empty() && registry.inFlight < slots(registry) &&
                !registry.turn.asking()) {  // an answer wakes the thread
                wake = std::min(wake, std::max({registry.blockedUntil, registry.nextStart,
                                                registry.turn.askAgainAt()}));
            }
        }
        const auto wait = duration_cast<milliseconds>(wake - now) + milliseconds{1};
        return static_cast<int>(std::max(wait, milliseconds{0}).count());
    }

    void countFailure(const Pending& p) {
        std::lock_guard lock(countersMutex);
        ++counters[p.target->route.registryKey].failures;
    }

    // Answers every check waiting for `p` (later in this turn while `deferAnswers`) and
    // forgets it.
    void finish(Pending& p, const LookupResult& result) {
        unqueue(p);
        std::vector<Waiter> waiters = std::move(p.waiters);
        pending.erase(pending.find(*p.name));  // `p` is gone from here on
        if (deferAnswers) {
            deferred.emplace_back(std::move(waiters), result);
            return;
        }
        for (Waiter& waiter : waiters) {
            answer(waiter, result);
        }
    }

    LookupConfig config;
    CaPolicy ca;
    CURLM* multi = nullptr;

    FleetTurns turns{config.fleet, config.connectTimeout, [this] { curl_multi_wakeup(multi); }};

    std::mutex mutex;  // guards `incoming` and `stopping`
    std::vector<Submission> incoming;
    bool stopping = false;

    mutable std::mutex clientsMutex;  // guards `clients`
    std::unordered_map<std::string, std::size_t> clients;

    // Engine thread only.
    std::unordered_map<std::string, Pending> pending;
    std::unordered_map<std::string, Registry> registries;
    std::unordered_map<std::string, Target> targets;  // by suffix
    std::unordered_map<const std::atomic<bool>*, HeldFlag> flags;
    bool deferAnswers = false;
    std::vector<std::pair<std::vector<Waiter>, LookupResult>> deferred;

    mutable std::mutex countersMutex;
    std::map<std::string, RegistryCounters> counters;

    std::thread thread;  // last: starts after everything above exists
};

LookupEngine::LookupEngine(LookupConfig config)
    : m_scheduler(std::make_unique<Scheduler>(std::move(config))) {}

LookupEngine::~LookupEngine() = default;

void LookupEngine::shutdown() {
    m_scheduler->shutdown();
}

void LookupEngine::lookup(std::string name, std::string suffix, LookupCallback done) {
    LookupRequest request;
    request.name = std::move(name);
    request.suffix = std::move(suffix);
    lookup(std::move(request), std::move(done));
}

void LookupEngine::lookup(LookupRequest request, LookupCallback done) {
    ClientCount* client = m_scheduler->enter(request.client);
    m_scheduler->submit({std::move(request), std::move(done), client});
}

std::size_t LookupEngine::queuedFor(const std::string& client) const {
    return m_scheduler->queuedFor(client);
}

std::map<std::string, RegistryCounters> LookupEngine::counters() const {
    std::lock_guard lock(m_scheduler->countersMutex);
    return m_scheduler->counters;
}

}  // namespace domainreg::registry
