// The shared store's addresses and stored values, apart from any Redis.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "registry/cache.h"
#include "registry/sharedstore.h"

namespace {

using namespace domainreg::registry;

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
    for (const char* value : {"", "120", R"({"v":2,"until":1})", R"({"v":1,"until":"later"})"}) {
        EXPECT_FALSE(decodeBackOff(value)) << value;
    }
}

}  // namespace
