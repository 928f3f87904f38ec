// The lookup engine in this process against fake registries on loopback (RDAP over TLS, WHOIS
// over TCP): how registry slots are shared between clients, how long bulk names wait, what a
// rate limit does to single checks and bulk names, cancellation, and the registry interval.
// Turns are counted in the requests the fakes saw, never in wall time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "registry/engine/lookupengine.h"
#include "tests/support/checkservice.h"
#include "tests/support/curlenv.h"
#include "tests/support/rawserver.h"
#include "tests/support/testpki.h"

using namespace testing_support;
using namespace std::chrono_literals;
using domainreg::registry::LookupConfig;
using domainreg::registry::LookupEngine;
using domainreg::registry::LookupRequest;
using domainreg::registry::LookupResult;
using domainreg::registry::RdapBootstrap;
using domainreg::registry::RegistryIntervals;
using domainreg::registry::Routing;
using domainreg::registry::RoutingHolder;
using domainreg::registry::Verdict;
using domainreg::registry::WhoisTable;

namespace {

const auto* const curlEnvironment = ::testing::AddGlobalTestEnvironment(new CurlEnvironment);

// Bound on every wait for answers; far above what any test needs.
constexpr auto kWaitLimit = 20s;

using Responder = std::function<Script(const RecordedRequest&)>;

Script freeRdap() {
    return {Step::send(rdapReply(404, R"({"errorCode":404})"))};
}

Script freeWhois() {
    return {Step::send("No matching record.\r\n"), Step::close()};
}

// The first label a recorded request asks for, RDAP or WHOIS.
std::string askedLabel(const RecordedRequest& request) {
    return firstLabel(request.bytes.starts_with("GET ") ? requestPath(request.bytes)
                                                        : request.bytes);
}

// One RDAP registry (for .com) and one WHOIS registry (for the .cn family), and an engine
// that asks them.
class Registries {
public:
    Registries(Responder rdapResponder, Responder whoisResponder,
               const std::function<void(LookupConfig&)>& adjust = {})
        : rdap(tlsServer(pki, CertKind::Good, std::move(rdapResponder))),
          whois(whoisOptions(std::move(whoisResponder))) {
        LookupConfig config;
        const std::string json = R"({"services":[[["com"],["https://127.0.0.1:)" +
                                 std::to_string(rdap.port()) + R"(/rdap/"]]]})";
        WhoisTable servers;
        EXPECT_TRUE(servers.set("cn=127.0.0.1:" + std::to_string(whois.port()), nullptr));
        config.routing = std::make_shared<RoutingHolder>(std::make_shared<const Routing>(
            *RdapBootstrap::parse(json, nullptr), std::move(servers)));
        config.extraCaFile = pki.caFile();
        config.connectTimeout = 2000ms;
        config.lookupTimeout = 5000ms;
        config.backOff = 50ms;
        config.firstPace = 50ms;
        if (adjust) {
            adjust(config);
        }
        engine = std::make_unique<LookupEngine>(std::move(config));
    }
    ~Registries() {
        engine.reset();  // before the fakes go
    }

    // The labels the fake asked for, in the order it read the requests.
    static std::vector<std::string> labels(const RawServer& server) {
        std::vector<std::string> asked;
        for (const RecordedRequest& request : server.requests()) {
            asked.push_back(askedLabel(request));
        }
        return asked;
    }

    TestPki pki;
    RawServer rdap;
    RawServer whois;
    std::unique_ptr<LookupEngine> engine;

private:
    static ServerOptions whoisOptions(Responder responder) {
        ServerOptions options;
        options.framing = Framing::Line;
        options.responder = std::move(responder);
        return options;
    }
};

// The answers the engine gave, by the label of the name asked, as its thread delivers them.
// The callbacks share the answers, so an engine that outlives the test's copy answers safely.
class Answers {
public:
    domainreg::registry::LookupCallback to(std::string label) {
        return [shared = m_shared, label = std::move(label)](const LookupResult& result) {
            std::lock_guard lock(shared->mutex);
            shared->answers.push_back({label, result});
            shared->changed.notify_all();
        };
    }

    bool waitFor(std::size_t count, std::chrono::milliseconds limit = kWaitLimit) {
        std::unique_lock lock(m_shared->mutex);
        return m_shared->changed.wait_for(lock, limit,
                                          [&] { return m_shared->answers.size() >= count; });
    }

    std::optional<LookupResult> find(const std::string& label) const {
        std::lock_guard lock(m_shared->mutex);
        for (const auto& [asked, result] : m_shared->answers) {
            if (asked == label) {
                return result;
            }
        }
        return std::nullopt;
    }

    std::vector<std::pair<std::string, LookupResult>> all() const {
        std::lock_guard lock(m_shared->mutex);
        return m_shared->answers;
    }

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::pair<std::string, LookupResult>> answers;
    };
    std::shared_ptr<Shared> m_shared = std::make_shared<Shared>();
};

struct Bulk {
    std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);

    LookupRequest request(std::string name, std::string suffix, std::string client) const {
        return {std::move(name), std::move(suffix), std::move(client), true, cancelled};
    }
};

LookupRequest single(std::string name, std::string suffix, std::string client) {
    return {std::move(name), std::move(suffix), std::move(client), false, nullptr};
}

// Submits `count` bulk names "<prefix>N.<suffix>" for `client`.
void submitBulk(LookupEngine& engine, Answers& answers, const Bulk& bulk, int count,
                const std::string& prefix, const std::string& suffix, const std::string& client) {
    for (int i = 0; i < count; ++i) {
        const std::string label = prefix + std::to_string(i);
        engine.lookup(bulk.request(label + "." + suffix, suffix, client), answers.to(label));
    }
}

// Requests the fake read after the first `before` and before the one asking for `label`;
// nullopt when it never asked for it.
std::optional<std::size_t> requestsAhead(const RawServer& server, std::size_t before,
                                         const std::string& label) {
    const auto asked = Registries::labels(server);
    const auto at =
        std::find(asked.begin() + static_cast<std::ptrdiff_t>(before), asked.end(), label);
    if (at == asked.end()) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(at - asked.begin()) - before;
}

// A request carries the route its name was resolved with: the engine asks that registry, not
// the one its own tables give the suffix, and a route without service is answered at once.
TEST(LookupEngineRoutes, TheRequestsRouteIsAskedAsGiven) {
    Registries fakes(
        [](auto&) { return Script{Step::send(rdapReply(404, "{}"))}; },
        [](auto&) {
            // Verisign's WHOIS reply for a free .com name (2024).
            return Script{Step::send("No match for \"ROUTED.COM\".\r\n"), Step::close()};
        });
    auto whois = std::make_shared<domainreg::registry::Route>();
    whois->kind = domainreg::registry::Route::Kind::Whois;
    whois->whois = {"127.0.0.1", fakes.whois.port()};
    whois->registryKey = "127.0.0.1:" + std::to_string(fakes.whois.port());
    whois->tld = "com";
    auto none = std::make_shared<domainreg::registry::Route>();
    none->kind = domainreg::registry::Route::Kind::NoService;
    none->tld = "al";
    Answers answers;
    LookupRequest routed = single("routed.com", "com", "192.0.2.1");
    routed.route = whois;
    fakes.engine->lookup(std::move(routed), answers.to("routed"));
    LookupRequest unserved = single("example.al", "al", "192.0.2.1");
    unserved.route = none;
    fakes.engine->lookup(std::move(unserved), answers.to("example"));
    ASSERT_TRUE(answers.waitFor(2));
    EXPECT_EQ(answers.find("routed")->verdict, Verdict::Free) << answers.find("routed")->detail;
    EXPECT_STREQ(answers.find("routed")->source, "whois");
    EXPECT_EQ(fakes.whois.requests().size(), 1u);
    EXPECT_TRUE(fakes.rdap.requests().empty());
    EXPECT_EQ(answers.find("example")->verdict, Verdict::Unknown);
    EXPECT_EQ(answers.find("example")->reasonCode, "no-public-service");
    EXPECT_STREQ(answers.find("example")->source, "none");
}

TEST(LookupEngineTurns, ASingleCheckIsAskedWithinOneTurnOfAnotherClientsBulk) {
    Registries fakes(
        [](auto&) {
            return Script{Step::pause(5), Step::send(rdapReply(404, "{}"))};
        },
        nullptr, [](LookupConfig& config) { config.perRegistry = 2; });
    Answers answers;
    Bulk bulk;
    submitBulk(*fakes.engine, answers, bulk, 5000, "bulk", "com", "192.0.2.1");
    ASSERT_TRUE(waitUntil([&] { return fakes.rdap.requests().size() >= 10; }, kWaitLimit));

    const std::size_t before = fakes.rdap.requests().size();
    Answers mine;
    fakes.engine->lookup(single("window.com", "com", "192.0.2.2"), mine.to("window"));
    ASSERT_TRUE(mine.waitFor(1));
    EXPECT_EQ(mine.find("window")->verdict, Verdict::Free) << mine.find("window")->detail;
    // Within two round trips of the registry's two slots: the requests already on their way
    // when it arrived, and those a slot freed for before the engine took it in (the count
    // read above is not in step with the engine's thread). Behind the bulk it would be ~5000.
    const auto ahead = requestsAhead(fakes.rdap, before, "window");
    ASSERT_TRUE(ahead.has_value());
    EXPECT_LE(*ahead, 4u);
    EXPECT_GT(fakes.engine->queuedFor("192.0.2.1"), 4000u);
    EXPECT_EQ(fakes.engine->queuedFor("192.0.2.2"), 0u);

    // The bulk's client goes away: what is still queued is never asked.
    bulk.cancelled->store(true);
    ASSERT_TRUE(answers.waitFor(5000));
    const auto asked = Registries::labels(fakes.rdap);
    const std::set<std::string> askedSet(asked.begin(), asked.end());
    std::size_t cancelled = 0;
    std::size_t cancelledButAsked = 0;
    for (const auto& [label, result] : answers.all()) {
        if (result.detail == "cancelled") {
            ++cancelled;
            cancelledButAsked += askedSet.count(label);
            EXPECT_EQ(result.verdict, Verdict::Unknown);
        }
    }
    // Only the names in flight when the client went may have been asked.
    EXPECT_LE(cancelledButAsked, 2u);
    EXPECT_GT(cancelled, 4000u);
    EXPECT_TRUE(waitUntil([&] { return fakes.engine->queuedFor("192.0.2.1") == 0; }, 1s));
}

TEST(LookupEngineTurns, ASingleCheckJoiningAQueuedBulkNameKeepsItsTurn) {
    Registries fakes(
        [](auto&) {
            return Script{Step::pause(20), Step::send(rdapReply(404, "{}"))};
        },
        nullptr, [](LookupConfig& config) { config.perRegistry = 1; });
    Answers answers;
    Bulk bulk;
    submitBulk(*fakes.engine, answers, bulk, 40, "bulk", "com", "192.0.2.1");
    ASSERT_TRUE(waitUntil([&] { return fakes.rdap.requests().size() >= 2; }, kWaitLimit));

    const std::size_t before = fakes.rdap.requests().size();
    Answers mine;
    fakes.engine->lookup(single("bulk39.com", "com", "192.0.2.1"), mine.to("bulk39"));
    ASSERT_TRUE(mine.waitFor(1));
    EXPECT_EQ(mine.find("bulk39")->verdict, Verdict::Free);
    const auto ahead = requestsAhead(fakes.rdap, before, "bulk39");
    ASSERT_TRUE(ahead.has_value());
    EXPECT_LE(*ahead, 1u);

    ASSERT_TRUE(answers.waitFor(40));
    EXPECT_EQ(answers.find("bulk39")->verdict, Verdict::Free);
    const auto asked = Registries::labels(fakes.rdap);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "bulk39"), 1) << "one request, shared";
}

TEST(LookupEngineTurns, BulkNamesWaitPastTheLookupLimitAndSayWhoAnsweredWhen) {
    Registries fakes(
        [](auto&) {
            return Script{Step::pause(100), Step::send(rdapReply(404, "{}"))};
        },
        nullptr,
        [](LookupConfig& config) {
            config.perRegistry = 1;
            config.lookupTimeout = 300ms;
        });
    Answers answers;
    Bulk bulk;
    const auto before = std::chrono::system_clock::now();
    submitBulk(*fakes.engine, answers, bulk, 8, "slow", "com", "192.0.2.1");
    ASSERT_TRUE(answers.waitFor(8));
    const auto after = std::chrono::system_clock::now();
    for (const auto& [label, result] : answers.all()) {
        EXPECT_EQ(result.verdict, Verdict::Free) << label << ": " << result.detail;
        EXPECT_EQ(result.host, "127.0.0.1");
        EXPECT_GE(result.checkedAt, before);
        EXPECT_LE(result.checkedAt, after);
    }
    EXPECT_EQ(fakes.engine->queuedFor("192.0.2.1"), 0u);
}

TEST(LookupEngineCancel, QueuedNamesAreNeverAskedAndTheNameInFlightIsNotWaitedFor) {
    Registries fakes([](auto&) { return Script{Step::hang()}; }, nullptr,
                     [](LookupConfig& config) {
                         config.perRegistry = 1;
                         config.lookupTimeout = 60s;
                     });
    Answers answers;
    Bulk bulk;
    submitBulk(*fakes.engine, answers, bulk, 100, "gone", "com", "192.0.2.1");
    ASSERT_TRUE(waitUntil([&] { return fakes.rdap.requests().size() == 1; }, kWaitLimit));
    EXPECT_EQ(fakes.engine->queuedFor("192.0.2.1"), 100u);

    bulk.cancelled->store(true);
    ASSERT_TRUE(answers.waitFor(100, 5s));
    for (const auto& [label, result] : answers.all()) {
        EXPECT_EQ(result.verdict, Verdict::Unknown);
        EXPECT_EQ(result.detail, "cancelled") << label;
    }
    EXPECT_EQ(fakes.rdap.requests().size(), 1u);
    EXPECT_EQ(fakes.engine->queuedFor("192.0.2.1"), 0u);
}

// A registry that asks to wait on every third request.
struct RateLimitRow {
    const char* what;
    bool whois;
};

void PrintTo(const RateLimitRow& row, std::ostream* out) {
    *out << row.what;
}

class LookupEngineRateLimit : public ::testing::TestWithParam<RateLimitRow> {};

TEST_P(LookupEngineRateLimit, EveryBulkNameStillGetsItsVerdict) {
    auto counter = std::make_shared<std::atomic<int>>(0);
    const bool whois = GetParam().whois;
    auto everyThird = [counter](Script limited, Script answer) {
        return [counter, limited, answer](const RecordedRequest&) {
            return ++*counter % 3 == 0 ? limited : answer;
        };
    };
    Registries fakes(
        everyThird({Step::send(rdapReply(429, "{}"))}, freeRdap()),
        everyThird({Step::send("Queried interval is too short.\r\n"), Step::close()}, freeWhois()),
        [](LookupConfig& config) { config.perRegistry = 2; });
    Answers answers;
    Bulk bulk;
    constexpr int kNames = 30;
    submitBulk(*fakes.engine, answers, bulk, kNames, "many", whois ? "cn" : "com", "192.0.2.1");
    ASSERT_TRUE(answers.waitFor(kNames));
    for (const auto& [label, result] : answers.all()) {
        EXPECT_EQ(result.verdict, Verdict::Free) << label << ": " << result.detail;
    }
    EXPECT_GT(counter->load(), kNames);  // some were asked again
}

INSTANTIATE_TEST_SUITE_P(Registries, LookupEngineRateLimit,
                         ::testing::Values(RateLimitRow{"rdap_429", false},
                                           RateLimitRow{"whois_interval_too_short", true}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST(LookupEngineRateLimitSingle, GetsUnknownAtOnceWhileBulkNamesWait) {
    Registries fakes(
        [](auto&) { return Script{Step::send(rdapReply(429, "{}", "Retry-After: 30\r\n"))}; },
        nullptr);
    Answers answers;
    fakes.engine->lookup(single("first.com", "com", "192.0.2.2"), answers.to("first"));
    ASSERT_TRUE(answers.waitFor(1));
    EXPECT_EQ(answers.find("first")->verdict, Verdict::Unknown);
    EXPECT_GE(answers.find("first")->retryAfter, 29s);

    // The registry is left alone: a bulk name waits, a single check is refused without asking.
    Bulk bulk;
    fakes.engine->lookup(bulk.request("patient.com", "com", "192.0.2.1"), answers.to("patient"));
    fakes.engine->lookup(single("second.com", "com", "192.0.2.2"), answers.to("second"));
    ASSERT_TRUE(answers.waitFor(2));
    EXPECT_EQ(answers.find("second")->verdict, Verdict::Unknown);
    EXPECT_GE(answers.find("second")->retryAfter, 28s);
    EXPECT_FALSE(answers.find("patient"));
    EXPECT_EQ(fakes.engine->queuedFor("192.0.2.1"), 1u);

    bulk.cancelled->store(true);
    ASSERT_TRUE(answers.waitFor(3));
    EXPECT_EQ(answers.find("patient")->detail, "cancelled");
    EXPECT_EQ(fakes.rdap.requests().size(), 1u);
}

// A WHOIS registry that limits by rate, as CNNIC's does: one query answered per kAllowed, and
// CNNIC's rate-limit reply (2025) to any sooner. The engine learns its pace: every bulk name is
// answered, the registry is refused a few times only, the bulk is told of its wait, and a
// single check of another client is answered while the bulk still waits.
TEST(LookupEnginePace, ABulkAtARegistryLimitingByRateIsAnsweredInFull) {
    constexpr auto kAllowed = 200ms;
    constexpr int kNames = 30;
    struct Limit {
        std::mutex mutex;
        std::optional<std::chrono::steady_clock::time_point> last;
        int refused = 0;
    };
    auto limit = std::make_shared<Limit>();
    Registries fakes(
        nullptr,
        [limit, kAllowed](auto&) {
            std::lock_guard lock(limit->mutex);
            const auto now = std::chrono::steady_clock::now();
            if (limit->last && now - *limit->last < kAllowed) {
                ++limit->refused;
                return Script{Step::send("Queried interval is too short.\r\n"), Step::close()};
            }
            limit->last = now;
            return freeWhois();
        },
        [](LookupConfig& config) {
            config.firstPace = 220ms;
            config.backOff = 10s;  // as the service has it: waits come from the learned pace
        });
    struct Told {
        std::mutex mutex;
        std::vector<domainreg::registry::RegistryWait> waits;
    };
    auto told = std::make_shared<Told>();
    Answers answers;
    Bulk bulk;
    for (int i = 0; i < kNames; ++i) {
        LookupRequest request =
            bulk.request("paced" + std::to_string(i) + ".cn", "cn", "192.0.2.1");
        request.onWait = [told](const domainreg::registry::RegistryWait& wait) {
            std::lock_guard lock(told->mutex);
            told->waits.push_back(wait);
        };
        fakes.engine->lookup(std::move(request), answers.to("paced" + std::to_string(i)));
    }
    ASSERT_TRUE(answers.waitFor(10));
    Answers mine;
    fakes.engine->lookup(single("single.cn", "cn", "192.0.2.2"), mine.to("single"));
    ASSERT_TRUE(mine.waitFor(1));
    EXPECT_EQ(mine.find("single")->verdict, Verdict::Free) << mine.find("single")->detail;
    EXPECT_LT(answers.all().size(), static_cast<std::size_t>(kNames));

    ASSERT_TRUE(answers.waitFor(kNames));
    for (const auto& [label, result] : answers.all()) {
        EXPECT_EQ(result.verdict, Verdict::Free) << label << ": " << result.detail;
    }
    {
        std::lock_guard lock(limit->mutex);
        EXPECT_GT(limit->refused, 0);  // the registry did limit
        EXPECT_LE(limit->refused, 8);  // and was not hammered
    }
    std::lock_guard lock(told->mutex);
    ASSERT_FALSE(told->waits.empty());
    EXPECT_LT(told->waits.size(), static_cast<std::size_t>(kNames) / 2);  // not once a name
    EXPECT_EQ(told->waits.front().registry, "127.0.0.1");
    EXPECT_GT(told->waits.front().waiting, 0u);
    EXPECT_GE(told->waits.front().seconds, 3s);
}

// A bulk name its registry refuses every time waits at the back of its bulk's line: the names
// behind it still get the paced registry's turns.
TEST(LookupEnginePace, ANameRefusedEveryTimeTakesNoOtherNamesTurn) {
    Registries fakes(
        nullptr,
        [](const RecordedRequest& request) {
            if (request.bytes.starts_with("refused")) {
                return Script{Step::send("Queried interval is too short.\r\n"), Step::close()};
            }
            return freeWhois();
        },
        [](LookupConfig& config) {
            config.firstPace = 100ms;
            config.backOff = 10s;
        });
    Answers answers;
    Bulk bulk;
    fakes.engine->lookup(bulk.request("refused0.cn", "cn", "192.0.2.1"), answers.to("refused0"));
    submitBulk(*fakes.engine, answers, bulk, 6, "open", "cn", "192.0.2.1");
    const bool answered = answers.waitFor(6, 8000ms);
    bulk.cancelled->store(true);
    ASSERT_TRUE(answered) << answers.all().size() << " answered";
    for (int i = 0; i < 6; ++i) {
        const auto found = answers.find("open" + std::to_string(i));
        ASSERT_TRUE(found) << i;
        EXPECT_EQ(found->verdict, Verdict::Free) << i << ": " << found->detail;
    }
    EXPECT_FALSE(answers.find("refused0"));
}

TEST(LookupEngineInterval, RequestsToOneRegistryAreSpacedOverTheWholeFamily) {
    constexpr auto kInterval = 300ms;
    // What the fake's clock may lose against the engine's between two requests: the time
    // from the engine's start of a request to the fake's reading it whole, which varies.
    constexpr auto kJitter = 40ms;
    Registries fakes(
        nullptr, [](auto&) { return freeWhois(); },
        [](LookupConfig& config) { EXPECT_TRUE(config.intervals.set("cn=0.3", nullptr)); });
    Answers answers;
    Bulk bulk;
    submitBulk(*fakes.engine, answers, bulk, 3, "spaced", "com.cn", "192.0.2.1");
    submitBulk(*fakes.engine, answers, bulk, 2, "spaced-cn", "cn", "192.0.2.2");
    ASSERT_TRUE(answers.waitFor(5));
    for (const auto& [label, result] : answers.all()) {
        EXPECT_EQ(result.verdict, Verdict::Free) << label << ": " << result.detail;
    }
    const auto requests = fakes.whois.requests();
    ASSERT_EQ(requests.size(), 5u);
    for (std::size_t i = 1; i < requests.size(); ++i) {
        EXPECT_GE(requests[i].at - requests[i - 1].at, kInterval - kJitter) << i;
    }
}

// How a fleet answers an engine asking for a registry's turn.
struct FleetTurns {
    const char* what;
    const char* option;                  // --registry-interval
    std::chrono::milliseconds interval;  // what it says
    std::chrono::milliseconds held;      // every other turn is another instance's for this long
    std::chrono::milliseconds apart;     // the least time between two requests
    std::size_t asked;                   // turns asked for, three requests
};

void PrintTo(const FleetTurns& row, std::ostream* out) {
    *out << row.what;
}

class LookupEngineFleetTurns : public ::testing::TestWithParam<FleetTurns> {};

// With a fleet to share it, each request waits for the fleet's turn: a turn another instance
// holds is waited out for as long as the fleet says. A fleet that always says go (as when
// Redis is away) leaves the instance its own interval.
TEST_P(LookupEngineFleetTurns, EachRequestWaitsForItsTurn) {
    const FleetTurns& row = GetParam();
    constexpr auto kJitter = 40ms;  // as above
    struct Asked {
        std::mutex mutex;
        std::vector<std::chrono::milliseconds> intervals;
        std::vector<std::chrono::milliseconds> sent;  // the intervals told with each request
    };
    auto asked = std::make_shared<Asked>();
    Registries fakes(
        [](auto&) { return freeRdap(); }, nullptr,
        [asked, row](LookupConfig& config) {
            EXPECT_TRUE(config.intervals.set(row.option, nullptr));
            config.fleet.permit = [asked, row](
                                      const std::string&, std::chrono::milliseconds interval,
                                      std::chrono::milliseconds life,
                                      std::function<void(std::chrono::milliseconds)> done) {
                EXPECT_GT(life, interval);  // held until it is used
                std::size_t calls = 0;
                {
                    std::lock_guard lock(asked->mutex);
                    asked->intervals.push_back(interval);
                    calls = asked->intervals.size();
                }
                done(calls % 2 ? row.held : 0ms);
            };
            config.fleet.sent = [asked](const std::string&, std::chrono::milliseconds interval) {
                std::lock_guard lock(asked->mutex);
                asked->sent.push_back(interval);
            };
        });
    Answers answers;
    Bulk bulk;
    submitBulk(*fakes.engine, answers, bulk, 3, "turns", "com", "192.0.2.1");
    ASSERT_TRUE(answers.waitFor(3));
    for (const auto& [label, result] : answers.all()) {
        EXPECT_EQ(result.verdict, Verdict::Free) << label << ": " << result.detail;
    }
    const auto requests = fakes.rdap.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (std::size_t i = 1; i < requests.size(); ++i) {
        EXPECT_GE(requests[i].at - requests[i - 1].at, row.apart - kJitter) << i;
    }
    std::lock_guard lock(asked->mutex);
    EXPECT_EQ(asked->intervals.size(), row.asked);
    for (const auto interval : asked->intervals) {
        EXPECT_GE(interval, row.interval);  // a turn covers the whole interval
    }
    // Each request's going out is told once, with the registry's interval.
    EXPECT_EQ(asked->sent, std::vector<std::chrono::milliseconds>(3, row.interval));
}

const FleetTurns kFleetTurns[] = {
    {"held_elsewhere", "com=0.05", 50ms, 200ms, 200ms, 6},
    {"always_go", "com=0.2", 200ms, 0ms, 200ms, 3},
};

INSTANTIATE_TEST_SUITE_P(Rows, LookupEngineFleetTurns, ::testing::ValuesIn(kFleetTurns),
                         [](const auto& info) { return std::string(info.param.what); });

struct IntervalOption {
    const char* option;
    bool ok;
    const char* suffix = "";
    std::chrono::milliseconds interval{0};
};

TEST(RegistryIntervals, ReadsTheOption) {
    const IntervalOption rows[] = {
        {"cn=2", true, "com.cn", 2000ms},
        {"CN=0.25", true, "cn", 250ms},
        {"com.cn=1.5", true, "com.cn", 1500ms},
        {"com.cn=1.5", true, "net.cn", 0ms},
        {"com=0", true, "com", 0ms},
        {"cn=3600", true, "cn", 3600000ms},
        {"cn", false},
        {"cn=", false},
        {"=1", false},
        {"cn=-1", false},
        {"cn=1e3", false},
        {"cn=.5", false},
        {"cn=abc", false},
        {"cn=3601", false},
        {"c n=1", false},
        {"cn.=1", false},
    };
    for (const IntervalOption& row : rows) {
        RegistryIntervals intervals;
        std::string error;
        EXPECT_EQ(intervals.set(row.option, &error), row.ok) << row.option;
        EXPECT_EQ(error.empty(), row.ok) << row.option;
        if (row.ok) {
            EXPECT_EQ(intervals.intervalFor(row.suffix), row.interval) << row.option;
        }
    }
}

// --whois and --registry-interval read their suffix alike: by A-labels or U-labels, LDH
// labels of at most 63 characters with no hyphen at either end.
TEST(RegistryIntervals, ReadsTheSuffixAsTheWhoisOptionDoes) {
    struct Row {
        std::string suffix;
        bool ok;
        const char* asked = "";  // where the interval then applies
    };
    const Row rows[] = {
        {"cn", true, "com.cn"},
        {"中国", true, "xn--fiqs8s"},
        {"xn--fiqs8s", true, "xn--fiqs8s"},
        {"-cn", false},
        {"cn-", false},
        {"com.-cn", false},
        {std::string(64, 'a'), false},
        {std::string(63, 'a'), true, ""},
        {"a..b", false},
        {"c_n", false},
    };
    for (const Row& row : rows) {
        WhoisTable servers;
        RegistryIntervals intervals;
        EXPECT_EQ(servers.set(row.suffix + "=whois.example", nullptr), row.ok) << row.suffix;
        EXPECT_EQ(intervals.set(row.suffix + "=2", nullptr), row.ok) << row.suffix;
        const std::string asked = *row.asked ? std::string(row.asked) : row.suffix;
        if (row.ok) {
            EXPECT_EQ(intervals.intervalFor(asked), 2000ms) << row.suffix;
        }
    }
}

}  // namespace

// A deployer's --whois for a suffix sends its queries there, in its registry's query form, and
// reads the replies with its registry's profile; a rate-limit phrase in a terms-of-use footer
// of an answered reply is not a rate limit.
TEST(LookupEngineWhois, ReadsEachSuffixWithItsRegistrysProfile) {
    const std::string footer =
        "No Data Found\r\n>>> Last update of WHOIS database: 2025-10-10T02:49:26Z <<<\r\n\r\n"
        "Terms of Use: You agree not to use this data for automated, electronic processes "
        "that\r\nsend too many queries or data to the systems of the Registry Operator.\r\n";
    Registries fakes(
        nullptr,
        [footer](const RecordedRequest& request) {
            if (request.bytes == "-T dn,ace frei.de\r\n") {
                return Script{Step::send("Domain: frei.de\r\nStatus: free\r\n"), Step::close()};
            }
            if (request.bytes == "open.xyz\r\n") {
                return Script{Step::send(footer), Step::close()};
            }
            return Script{Step::send("unexpected query\r\n"), Step::close()};
        },
        [](LookupConfig& config) {
            const auto routing = config.routing->current();
            WhoisTable servers = routing->whois();
            const std::string port = std::to_string(servers.serverFor("cn")->port);
            EXPECT_TRUE(servers.set("de=127.0.0.1:" + port, nullptr));
            EXPECT_TRUE(servers.set("xyz=127.0.0.1:" + port, nullptr));
            config.routing->replace(
                std::make_shared<const Routing>(routing->bootstrap(), std::move(servers)));
        });
    Answers answers;
    fakes.engine->lookup(single("frei.de", "de", "192.0.2.2"), answers.to("de"));
    fakes.engine->lookup(single("open.xyz", "xyz", "192.0.2.2"), answers.to("xyz"));
    ASSERT_TRUE(answers.waitFor(2));
    for (const char* label : {"de", "xyz"}) {
        EXPECT_EQ(answers.find(label)->verdict, Verdict::Free)
            << label << ": " << answers.find(label)->detail;
    }
}
