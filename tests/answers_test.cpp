// registry/answers: the answer cache and the overrides file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "registry/answers/cache.h"
#include "registry/answers/overrides.h"
#include "registry/text/timestamps.h"

namespace {

using namespace domainreg::registry;
using namespace std::chrono_literals;

// --- Answer cache ------------------------------------------------------------------------

// A cache over a clock the test moves by hand.
class AnswerCacheTest : public testing::Test {
protected:
    static constexpr std::chrono::seconds kTtlRegistered = 3600s;
    static constexpr std::chrono::seconds kTtlFree = 60s;

    AnswerCache::Clock::time_point at(std::chrono::seconds offset) const {
        return m_start + offset;
    }

    AnswerCache::Clock::time_point m_start = AnswerCache::Clock::time_point() + 1000h;
    AnswerCache m_cache{3, kTtlRegistered, kTtlFree};
};

TEST_F(AnswerCacheTest, KeepsEachVerdictForItsTimeToLive) {
    m_cache.store("registered.com", Verdict::Registered, at(0s));
    m_cache.store("free.com", Verdict::Free, at(0s));
    EXPECT_EQ(m_cache.find("registered.com", at(kTtlRegistered - 1s)), Verdict::Registered);
    EXPECT_EQ(m_cache.find("free.com", at(kTtlFree - 1s)), Verdict::Free);
    EXPECT_EQ(m_cache.find("free.com", at(kTtlFree)), std::nullopt);
    EXPECT_EQ(m_cache.size(), 1u);  // the expired entry went
    EXPECT_EQ(m_cache.find("registered.com", at(kTtlRegistered)), std::nullopt);
    EXPECT_EQ(m_cache.size(), 0u);
}

TEST_F(AnswerCacheTest, NeverKeepsUnknown) {
    m_cache.store("a.com", Verdict::Unknown, at(0s));
    EXPECT_EQ(m_cache.find("a.com", at(0s)), std::nullopt);
    EXPECT_EQ(m_cache.size(), 0u);
}

TEST_F(AnswerCacheTest, DropsTheLeastRecentlyUsed) {
    m_cache.store("a.com", Verdict::Registered, at(0s));
    m_cache.store("b.com", Verdict::Registered, at(1s));
    m_cache.store("c.com", Verdict::Free, at(2s));
    EXPECT_EQ(m_cache.find("a.com", at(3s)), Verdict::Registered);  // a is now the newest
    m_cache.store("d.com", Verdict::Free, at(4s));
    EXPECT_EQ(m_cache.size(), 3u);
    EXPECT_EQ(m_cache.find("b.com", at(5s)), std::nullopt);
    EXPECT_EQ(m_cache.find("a.com", at(5s)), Verdict::Registered);
    EXPECT_EQ(m_cache.find("c.com", at(5s)), Verdict::Free);
    EXPECT_EQ(m_cache.find("d.com", at(5s)), Verdict::Free);
}

TEST_F(AnswerCacheTest, StoringAgainReplacesTheAnswer) {
    m_cache.store("a.com", Verdict::Free, at(0s));
    m_cache.store("b.com", Verdict::Free, at(0s));
    m_cache.store("c.com", Verdict::Free, at(0s));
    m_cache.store("a.com", Verdict::Registered, at(30s));  // also makes a the newest
    EXPECT_EQ(m_cache.size(), 3u);
    m_cache.store("d.com", Verdict::Free, at(31s));
    EXPECT_EQ(m_cache.find("a.com", at(30s + kTtlFree)), Verdict::Registered);
    EXPECT_EQ(m_cache.find("b.com", at(31s)), std::nullopt);
}

// Runs `check(thread, iteration)` `iterations` times on each of four threads at once; how many
// of the calls returned false.
int wrongAcrossThreads(int iterations, const std::function<bool(int, int)>& check) {
    std::atomic<int> wrong = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < iterations; ++i) {
                wrong += check(t, i) ? 0 : 1;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    return wrong;
}

// An answer as a registry gives it, with details that vary by `seed`.
AnswerCache::Answer answerWithDetails(int seed) {
    AnswerCache::Answer answer;
    answer.verdict = seed % 5 == 0 ? Verdict::Reserved : Verdict::Registered;
    answer.host = seed % 2 == 0 ? "rdap.verisign.com" : "whois.cnnic.cn";
    answer.checkedAt = std::chrono::system_clock::time_point(
        std::chrono::system_clock::duration(1765790000123456789LL + seed));
    answer.details.statuses = {"client transfer prohibited", "status " + std::to_string(seed % 3)};
    answer.details.registeredAt = kEarliestTimestamp + seed;
    answer.details.expiresAt = kLatestTimestamp - seed;
    answer.details.updatedAt = -seed;
    if (seed % 2 == 0) {
        answer.details.deletionAt = 1800000000 + seed;
    }
    answer.details.registrar =
        seed % 4 == 0 ? "" : "阿里云计算有限公司 " + std::to_string(seed % 7);
    answer.details.nameservers = {"ns" + std::to_string(seed) + ".example-dns.net",
                                  std::string(253, 'n')};
    return answer;
}

AnswerCache::Answer freeAnswer() {
    AnswerCache::Answer answer;
    answer.verdict = Verdict::Free;
    return answer;
}

void expectSameAnswer(const std::optional<AnswerCache::Answer>& found,
                      const AnswerCache::Answer& stored) {
    ASSERT_TRUE(found);
    EXPECT_EQ(found->verdict, stored.verdict);
    EXPECT_EQ(found->details, stored.details);
    EXPECT_EQ(found->host, stored.host);
    EXPECT_EQ(found->checkedAt, stored.checkedAt);
}

TEST_F(AnswerCacheTest, KeepsTheDetailsHostAndTimeWithTheAnswer) {
    const AnswerCache::Answer rows[] = {answerWithDetails(0), answerWithDetails(1),
                                        answerWithDetails(7), freeAnswer()};
    for (const AnswerCache::Answer& row : rows) {
        m_cache.storeAnswer("a.com", row, at(0s));
        expectSameAnswer(m_cache.findAnswer("a.com", at(1s)), row);
        EXPECT_EQ(m_cache.find("a.com", at(1s)), row.verdict);
    }
    m_cache.store("b.com", Verdict::Registered, at(0s));
    const auto plain = m_cache.findAnswer("b.com", at(0s));
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->details.empty());
    EXPECT_TRUE(plain->host.empty());
}

// Statuses, registrars and hosts are kept once for all entries, and go with their last user:
// replaced, dropped as least recently used, or expired.
TEST_F(AnswerCacheTest, SharedStringsGoWithTheirLastUser) {
    AnswerCache::Answer first = answerWithDetails(1);  // 2 statuses, a registrar, a host
    AnswerCache::Answer second = answerWithDetails(1);
    second.details.registrar = "Another Registrar";
    m_cache.storeAnswer("a.com", first, at(0s));
    m_cache.storeAnswer("b.com", first, at(0s));
    EXPECT_EQ(m_cache.sharedStrings(), 4u);
    m_cache.storeAnswer("a.com", second, at(0s));
    EXPECT_EQ(m_cache.sharedStrings(), 5u);
    m_cache.storeAnswer("b.com", second, at(0s));
    EXPECT_EQ(m_cache.sharedStrings(), 4u);  // the first registrar had no user left
    m_cache.storeAnswer("c.com", answerWithDetails(2), at(1s));
    m_cache.store("d.com", Verdict::Free, at(2s));  // drops a.com, the least recently used
    EXPECT_EQ(m_cache.findAnswer("a.com", at(3s)), std::nullopt);
    expectSameAnswer(m_cache.findAnswer("b.com", at(3s)), second);
    EXPECT_EQ(m_cache.findAnswer("b.com", at(kTtlRegistered)), std::nullopt);  // expired
    expectSameAnswer(m_cache.findAnswer("c.com", at(3s)), answerWithDetails(2));
    EXPECT_EQ(m_cache.findAnswer("c.com", at(kTtlRegistered + 1s)), std::nullopt);
    EXPECT_EQ(m_cache.sharedStrings(), 0u);
}

TEST(AnswerCache, ManyThreadsKeepDetailsConsistent) {
    AnswerCache cache(64, 3600s, 3600s);
    const auto now = AnswerCache::Clock::now();
    const int wrong = wrongAcrossThreads(3000, [&](int t, int i) {
        const int seed = (i * 7 + t) % 200;
        const std::string name = "n" + std::to_string(seed) + ".com";
        const AnswerCache::Answer answer = answerWithDetails(seed);
        const auto found = cache.findAnswer(name, now);
        cache.storeAnswer(name, answer, now);
        return !found || (found->details == answer.details && found->host == answer.host);
    });
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(cache.size(), 64u);
}

TEST(AnswerCache, ZeroLimitsStoreNothing) {
    const auto now = AnswerCache::Clock::now();
    AnswerCache noEntries(0, 3600s, 3600s);
    noEntries.store("a.com", Verdict::Registered, now);
    EXPECT_EQ(noEntries.find("a.com", now), std::nullopt);
    EXPECT_EQ(noEntries.size(), 0u);

    AnswerCache noFree(10, 3600s, 0s);
    noFree.store("a.com", Verdict::Free, now);
    noFree.store("b.com", Verdict::Registered, now);
    EXPECT_EQ(noFree.find("a.com", now), std::nullopt);
    EXPECT_EQ(noFree.find("b.com", now), Verdict::Registered);

    AnswerCache forever(10, std::chrono::seconds::max(), -5s);
    forever.store("a.com", Verdict::Registered, now);
    forever.store("b.com", Verdict::Free, now);
    EXPECT_EQ(forever.find("a.com", now + 24h * 365), Verdict::Registered);
    EXPECT_EQ(forever.find("b.com", now), std::nullopt);
}

TEST(AnswerCache, ManyThreadsKeepItConsistent) {
    AnswerCache cache(64, 3600s, 3600s);
    const auto now = AnswerCache::Clock::now();
    const int wrong = wrongAcrossThreads(5000, [&](int t, int i) {
        const std::string name = "n" + std::to_string((i * 7 + t) % 200) + ".com";
        // Even numbers are registered, odd ones free, whoever stored them.
        const Verdict verdict = name[1] % 2 == 0 ? Verdict::Registered : Verdict::Free;
        const auto found = cache.find(name, now);
        cache.store(name, verdict, now);
        return !found || *found == verdict;
    });
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(cache.size(), 64u);
}

// --- Overrides ---------------------------------------------------------------------------

TEST(ParseOverrides, ReadsNamesAndVerdicts) {
    const struct {
        const char* what;
        std::string_view text;
        Overrides expected;
    } rows[] = {
        {"empty", "", {}},
        {"comments and blank lines", "# operator's list\n\n   \n\t# indented\n", {}},
        {"both words, any name form",
         "example.com registered\n中文.CN free\nXN--FIQ228C.com.cn registered",
         {{"example.com", Verdict::Registered},
          {"xn--fiq228c.cn", Verdict::Free},
          {"xn--fiq228c.com.cn", Verdict::Registered}}},
        {"blanks and CRLF", "  example.com \t  free  \r\n", {{"example.com", Verdict::Free}}},
        {"a later line wins", "A.com registered\na.COM free\n", {{"a.com", Verdict::Free}}},
    };
    for (const auto& row : rows) {
        std::string error;
        const auto overrides = parseOverrides(row.text, &error);
        ASSERT_TRUE(overrides) << row.what << ": " << error;
        EXPECT_EQ(*overrides, row.expected) << row.what;
    }
}

TEST(ParseOverrides, NamesTheBadLine) {
    const struct {
        std::string_view text;
        std::string_view error;
    } rows[] = {
        {"example.com\n", "line 1: expected 'name registered|free'"},
        {"ok.com free\n\nbad.com maybe\n", "line 3: expected 'name registered|free'"},
        {"a.com free extra\n", "line 1: expected 'name registered|free'"},
        {"a.com Registered\n", "line 1: expected 'name registered|free'"},
        {"# x\r\na_b.com free\r\n", "line 2: the name is not a valid domain name"},
        {"a..com free\n", "line 1: the name is not a valid domain name"},
    };
    for (const auto& row : rows) {
        std::string error;
        EXPECT_EQ(parseOverrides(row.text, &error), std::nullopt) << row.text;
        EXPECT_EQ(error, row.error) << row.text;
    }
}

}  // namespace
