// The shared store's addresses and stored values, apart from any Redis; and how a batch that
// fails part-way answers its fetches, against a real Redis.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "registry/answers/cache.h"
#include "registry/fleet/sharedstore.h"
#include "tests/support/fleet.h"

namespace {

using namespace domainreg::registry;
using namespace std::chrono_literals;

struct EndpointRow {
    const char* url;
    bool ok;
    const char* host;
    int port;
    const char* socketPath;
    int database;
};

constexpr EndpointRow kEndpoints[] = {
    {"redis://127.0.0.1:6380", true, "127.0.0.1", 6380, "", 0},
    {"redis://cache.internal", true, "cache.internal", 6379, "", 0},
    {"redis://127.0.0.1:6379/3", true, "127.0.0.1", 6379, "", 3},
    {"redis://[::1]:7000/1", true, "::1", 7000, "", 1},
    {"unix:///run/redis/redis.sock", true, "", 6379, "/run/redis/redis.sock", 0},
    {"unix://relative.sock", false, "", 0, "", 0},
    {"http://127.0.0.1:6379", false, "", 0, "", 0},
    {"redis://127.0.0.1:0", false, "", 0, "", 0},
    {"redis://127.0.0.1:65536", false, "", 0, "", 0},
    {"redis://127.0.0.1:", false, "", 0, "", 0},
    {"redis://127.0.0.1:6379/x", false, "", 0, "", 0},
    {"redis://:6379", false, "", 0, "", 0},
    {"redis://[::1", false, "", 0, "", 0},
};

TEST(SharedEndpoint, ParsesRedisAndUnixAddresses) {
    for (const EndpointRow& row : kEndpoints) {
        SCOPED_TRACE(row.url);
        std::string error;
        const auto endpoint = parseSharedEndpoint(row.url, &error);
        ASSERT_EQ(endpoint.has_value(), row.ok) << error;
        if (!row.ok) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        EXPECT_EQ(endpoint->host, row.host);
        EXPECT_EQ(endpoint->port, row.port);
        EXPECT_EQ(endpoint->socketPath, row.socketPath);
        EXPECT_EQ(endpoint->database, row.database);
    }
}

TEST(SharedAnswerValue, KeepsEverythingTheLocalCacheKeeps) {
    SharedAnswer stored;
    stored.answer.verdict = Verdict::Registered;
    stored.answer.host = "rdap.example";
    stored.answer.checkedAt =
        std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
    stored.answer.details.statuses = {"client transfer prohibited", "active"};
    stored.answer.details.registeredAt = 946684800;
    stored.answer.details.expiresAt = 2000000000;
    stored.answer.details.registrar = "Example Registrar \"Ltd\"";
    stored.answer.details.nameservers = {"ns1.example.net"};
    stored.expiresAt = stored.answer.checkedAt + std::chrono::hours(1);

    const auto back = decodeSharedAnswer(encodeSharedAnswer(stored));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->answer.verdict, stored.answer.verdict);
    EXPECT_EQ(back->answer.host, stored.answer.host);
    EXPECT_EQ(back->answer.checkedAt, stored.answer.checkedAt);
    EXPECT_EQ(back->answer.details, stored.answer.details);
    EXPECT_EQ(back->expiresAt, stored.expiresAt);
}

TEST(SharedAnswerValue, AnythingElseIsPassedOver) {
    constexpr const char* kValues[] = {
        "",
        "not json",
        "[1]",
        R"({"v":2,"verdict":"free","host":"","checkedAt":0,"expiresAt":0,"details":{}})",
        R"({"verdict":"free","host":"","checkedAt":0,"expiresAt":0,"details":{}})",
        R"({"v":1,"verdict":"unknown","host":"","checkedAt":0,"expiresAt":0,"details":{}})",
        R"({"v":1,"verdict":"free","host":"","checkedAt":"soon","expiresAt":0,"details":{}})",
        R"({"v":1,"verdict":"free","host":"","checkedAt":0,"expiresAt":0})",
        R"({"v":1,"verdict":"free","host":"","checkedAt":0,"expiresAt":0,"details":{"statuses":3}})",
        // Types that are not what an instance writes.
        R"({"v":"1","verdict":"free","host":"","checkedAt":0,"expiresAt":0,"details":{}})",
        R"({"v":null,"verdict":"free","host":"","checkedAt":0,"expiresAt":0,"details":{}})",
        R"({"v":1.0,"verdict":"free","host":"","checkedAt":0,"expiresAt":0,"details":{}})",
        R"({"v":1,"verdict":7,"host":"","checkedAt":0,"expiresAt":0,"details":{}})",
        R"({"v":1,"verdict":"free","host":null,"checkedAt":0,"expiresAt":0,"details":{}})",
        R"({"v":1,"verdict":"free","host":"","checkedAt":0,"expiresAt":0,"details":[]})",
        R"({"v":1,"verdict":"free","host":"","checkedAt":0,"expiresAt":0,"details":{"registrar":1}})",
        R"({"v":1,"verdict":"free","host":"","checkedAt":0,"expiresAt":0,"details":{"statuses":[1]}})",
        R"({"v":1,"verdict":"free","host":"","checkedAt":0,"expiresAt":0,"details":{"expiresAt":"x"}})",
        // Text a registry's reply could not have given.
        R"({"v":1,"verdict":"registered","host":"","checkedAt":0,"expiresAt":0,)"
        R"("details":{"registrar":"[31mred
"}})",
        R"({"v":1,"verdict":"registered","host":"a
b","checkedAt":0,"expiresAt":0,"details":{}})",
        R"({"v":1,"verdict":"registered","host":"","checkedAt":0,"expiresAt":0,)"
        R"("details":{"nameservers":["ns1 evil"]}})",
        R"({"v":1,"verdict":"registered","host":"","checkedAt":0,"expiresAt":0,)"
        R"("details":{"statuses":["Active","active"]}})",
        // Dates no reply could give, and times beyond what the clock can hold.
        R"({"v":1,"verdict":"registered","host":"","checkedAt":0,"expiresAt":0,)"
        R"("details":{"expiresAt":9223372036854775807}})",
        R"({"v":1,"verdict":"registered","host":"","checkedAt":0,"expiresAt":0,)"
        R"("details":{"expiresAt":18446744073709551615}})",
        R"({"v":1,"verdict":"free","host":"","checkedAt":0,"expiresAt":9223372036854775807,"details":{}})",
        R"({"v":1,"verdict":"free","host":"","checkedAt":-9223372036854775807,"expiresAt":0,"details":{}})",
    };
    for (const char* value : kValues) {
        EXPECT_FALSE(decodeSharedAnswer(value)) << value;
    }
}

TEST(AnswerCache, KeepsAnAnswerFromTheStoreOnlyForWhatIsLeftOfItsLife) {
    AnswerCache cache(10, std::chrono::hours(1), std::chrono::hours(1));
    const auto now = AnswerCache::Clock::now();
    const AnswerCache::Answer answer{Verdict::Free, {}, "rdap.example", {}};
    cache.storeAnswer("soon.com", answer, now, now + std::chrono::seconds(5));
    cache.storeAnswer("gone.com", answer, now, now);
    EXPECT_TRUE(cache.findAnswer("soon.com", now + std::chrono::seconds(4)));
    EXPECT_FALSE(cache.findAnswer("soon.com", now + std::chrono::seconds(5)));
    EXPECT_FALSE(cache.findAnswer("gone.com", now));
}

TEST(SharedBackOffValue, KeepsItsEndAndPassesOverAnythingElse) {
    const auto until =
        std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
    EXPECT_EQ(decodeBackOff(encodeBackOff(until)), until);
    const std::string years =
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                           (std::chrono::system_clock::now() + std::chrono::hours(24 * 365 * 73))
                               .time_since_epoch())
                           .count());
    const std::string kValues[] = {
        "",
        "120",
        R"({"v":2,"until":1})",
        R"({"v":1,"until":"later"})",
        R"({"v":"1","until":1})",
        R"({"v":null,"until":1})",
        R"({"v":1,"until":9223372036854775807})",
        R"({"v":1,"until":18446744073709551615})",
        // No instance stores a back-off longer than a registry may ask for.
        R"({"v":1,"until":)" + years + "}",
    };
    for (const std::string& value : kValues) {
        EXPECT_FALSE(decodeBackOff(value)) << value;
    }
    const auto soon = std::chrono::time_point_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now() + std::chrono::minutes(40));
    EXPECT_EQ(decodeBackOff(encodeBackOff(soon)), soon);
}

// A fetch whose answer Redis does not hold goes on to the claim script in a later batch; should
// a command after it in its batch fail, it is still answered (Unavailable), never left waiting.
// Redis paused for writes answers the GET but holds the SETs until the store's time-out. A fetch
// dropped unanswered shows as a broken promise.
struct TempDir {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("sharedstore-test-" + std::to_string(::getpid()));
    TempDir() { std::filesystem::create_directories(path); }
    ~TempDir() { std::filesystem::remove_all(path); }
};

// A Redis of the test's own, and a store's configuration for it.
struct OwnRedis {
    explicit OwnRedis(std::chrono::milliseconds timeout) : redis(dir.path) {
        std::string error;
        config.endpoint = *parseSharedEndpoint(redis.url(), &error);
        config.timeout = timeout;
    }
    TempDir dir;
    testing_support::RedisServer redis;
    SharedStoreConfig config;
};

TEST(SharedStoreBatch, AFetchOnItsWayToTheScriptIsAnsweredWhenItsBatchFails) {
    OwnRedis own(200ms);
    testing_support::RedisServer& redis = own.redis;
    own.config.breakerFailures = 10;  // the breaker stays out of it
    SharedStore store(own.config, nullptr);
    const auto fetch = [&store](const std::string& name) {
        auto done = std::make_shared<std::promise<SharedStore::Status>>();
        store.fetchOrClaim(name, "", 5s, [done](const SharedStore::Fetch& fetch) {
            done->set_value(fetch.status);
        });
        return done->get_future();
    };
    auto warm = fetch("warm.com");  // connected, scripts loaded
    ASSERT_EQ(warm.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(warm.get(), SharedStore::Status::Claimed);

    ASSERT_EQ(redis.command({"CLIENT", "PAUSE", "3000", "WRITE"}), "OK");
    const AnswerCache::Answer answer{Verdict::Free, {}, "rdap.example", {}};
    store.store("first.com", answer);  // its batch waits out the time-out
    std::this_thread::sleep_for(50ms);
    // Queued meanwhile, so one batch: the GET finds nothing, then the SET fails.
    auto waiting = fetch("waiting.com");
    store.store("second.com", answer);
    const bool answered = waiting.wait_for(2s) == std::future_status::ready;
    redis.command({"CLIENT", "UNPAUSE"});
    ASSERT_TRUE(answered);
    EXPECT_EQ(waiting.get(), SharedStore::Status::Unavailable);
    EXPECT_GE(store.counters().failures, 2u);
}

// Every key the store reads or waits on was written by an instance with a life; one written
// otherwise (no life, another type, a back-off that says it lasts for years) would block its name
// or registry for good. The store gives such a key a bounded life the first time it meets it.
TEST(SharedStoreKeys, AKeyWithoutALifeIsGivenOne) {
    constexpr auto kLife = 2s;
    const auto inAMinute = encodeBackOff(std::chrono::system_clock::now() + 1min);
    const auto past = encodeBackOff(std::chrono::system_clock::now() - 1min);
    struct Row {
        const char* what;
        std::vector<std::string> plant;
        const char* name;      // fetched (or, for a turn, the registry paced)
        const char* registry;  // its back-off looked for
        SharedStore::Status status;
        std::chrono::milliseconds longest;  // the life the key may be given
    };
    using enum SharedStore::Status;
    // clang-format off
    const Row rows[] = {
        {"claim", {"SET", "domainreg:claim:a.com", "someone"}, "a.com", "", HeldElsewhere, kLife},
        {"claim of another type", {"HSET", "domainreg:claim:b.com", "f", "v"}, "b.com", "",
         HeldElsewhere, kLife},
        {"back-off", {"SET", "domainreg:backoff:r1", inAMinute}, "c.com", "r1", BackedOff, 3660s},
        {"back-off for years", {"SET", "domainreg:backoff:r2", inAMinute, "EX", "2000000000"},
         "d.com", "r2", BackedOff, 3660s},
        {"back-off ended", {"SET", "domainreg:backoff:r3", past}, "e.com", "r3", Claimed, 3660s},
        // Not fetched: the registry is paced.
        {"turn", {"SET", "domainreg:turn:r4", "someone"}, "r4", "", Unavailable, kLife},
    };
    // clang-format on
    OwnRedis own(500ms);
    testing_support::RedisServer& redis = own.redis;
    SharedStore store(own.config, nullptr);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_NE(redis.command(row.plant).rfind("(error)", 0), 0u);
        const std::string key = row.plant[1];
        if (row.status == SharedStore::Status::Unavailable) {  // a turn: paced, not fetched
            auto told = std::make_shared<std::promise<std::chrono::milliseconds>>();
            store.pace(row.name, 100ms, kLife, [told](auto wait) { told->set_value(wait); });
            auto wait = told->get_future();
            ASSERT_EQ(wait.wait_for(5s), std::future_status::ready);
            EXPECT_GT(wait.get(), 0ms);  // someone else's turn, for now
        } else {
            auto done = std::make_shared<std::promise<SharedStore::Status>>();
            store.fetchOrClaim(
                row.name, row.registry, kLife,
                [done](const SharedStore::Fetch& fetch) { done->set_value(fetch.status); });
            auto status = done->get_future();
            ASSERT_EQ(status.wait_for(5s), std::future_status::ready);
            EXPECT_EQ(status.get(), row.status);
        }
        const auto left = std::stoll(
            redis.command({"EVAL", "return tostring(redis.call('PTTL', KEYS[1]))", "1", key}));
        EXPECT_GT(left, 0);
        EXPECT_LE(left, row.longest.count());
    }
}

}  // namespace

namespace {

// Looks at names that another lookup holds go together: one MGET for a registry's names, the
// claim script only for a name whose claim changed hands (or was rewritten without a life).
TEST(SharedStoreLooks, AreReadPerRegistryInOneCommand) {
    constexpr int kNames = 100;
    OwnRedis own(500ms);
    testing_support::RedisServer& redis = own.redis;
    SharedStore store(own.config, nullptr);
    const auto name = [](int i) { return "held" + std::to_string(i) + ".com"; };
    const auto calls = [&](const std::string& command) {
        const std::string stats = redis.command({"INFO", "commandstats"});
        const auto at = stats.find("cmdstat_" + command + ":calls=");
        return at == std::string::npos ? 0 : std::stoi(stats.substr(at + command.size() + 15));
    };
    for (int i = 0; i < kNames; ++i) {
        redis.command({"SET", "domainreg:claim:" + name(i), "other", "PX", "60000"});
    }
    using Looked = std::future<SharedStore::Fetch>;
    const auto look = [&](const std::string& asked, const std::string& holder) {
        auto done = std::make_shared<std::promise<SharedStore::Fetch>>();
        store.awaitAnswer(
            asked, "rdap.example", holder, 2s,
            [done](const SharedStore::Fetch& fetch) { done->set_value(fetch); }, 50ms);
        return done->get_future();
    };
    ASSERT_EQ(redis.command({"CONFIG", "RESETSTAT"}), "OK");
    std::vector<Looked> looks;
    for (int i = 0; i < kNames; ++i) {
        looks.push_back(look(name(i), "other"));
    }
    for (Looked& looked : looks) {
        ASSERT_EQ(looked.wait_for(5s), std::future_status::ready);
        const SharedStore::Fetch fetch = looked.get();
        EXPECT_EQ(fetch.status, SharedStore::Status::HeldElsewhere);
        EXPECT_EQ(fetch.holder, "other");
    }
    EXPECT_EQ(calls("mget"), 1);
    EXPECT_EQ(calls("evalsha"), 0);

    // Rewritten while it was waited on, without a life: the script reads the new holder and
    // gives the claim a life; an answer stored meanwhile is taken.
    redis.command({"SET", "domainreg:claim:" + name(0), "someone"});
    Looked changed = look(name(0), "other");
    ASSERT_EQ(changed.wait_for(5s), std::future_status::ready);
    const SharedStore::Fetch fetch = changed.get();
    EXPECT_EQ(fetch.status, SharedStore::Status::HeldElsewhere);
    EXPECT_EQ(fetch.holder, "someone");
    EXPECT_EQ(calls("evalsha"), 1);
    const auto left =
        std::stoll(redis.command({"EVAL", "return tostring(redis.call('PTTL', KEYS[1]))", "1",
                                  "domainreg:claim:" + name(0)}));
    EXPECT_GT(left, 0);
    EXPECT_LE(left, 2000);

    SharedAnswer stored;
    stored.answer = {Verdict::Free, {}, "rdap.example", std::chrono::system_clock::now()};
    stored.expiresAt = std::chrono::system_clock::now() + 1min;
    redis.command({"SET", "domainreg:answer:" + name(1), encodeSharedAnswer(stored)});
    Looked answered = look(name(1), "other");
    ASSERT_EQ(answered.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(answered.get().status, SharedStore::Status::Hit);
}

}  // namespace
