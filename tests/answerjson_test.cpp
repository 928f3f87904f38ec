// The API's JSON answer: which fields a verdict and its details give, and the lapse estimate.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "registry/answers/answerjson.h"

using namespace domainreg::registry;
using nlohmann::json;

namespace {

constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kExpiry = 1800000000;  // 2027-01-15T08:00:00Z

std::chrono::system_clock::time_point at(std::int64_t seconds) {
    return std::chrono::system_clock::time_point{std::chrono::seconds{seconds}};
}

// Sets the reason and the retry time whatever the verdict, so that a test can see which verdicts
// print them and which leave them out. The facts hold a pointer to the caller's details, which
// must live until answerJson returns.
json answerFor(Verdict verdict, const DomainDetails& details) {
    AnswerFacts facts;
    facts.name = "xn--fiq228c.com";
    facts.unicode = "\xE4\xB8\xAD\xE6\x96\x87.com";
    facts.verdict = verdict;
    facts.source = "rdap";
    facts.host = "rdap.example";
    facts.checkedAt = at(kExpiry);
    facts.details = &details;
    facts.reason = "RDAP status 500";
    facts.retryAfter = std::chrono::seconds{30};
    return json::parse(answerJson(facts));
}

TEST(AnswerJson, RegisteredCarriesOnlyTheDetailsTheReplyHeld) {
    DomainDetails details;
    details.statuses = {"client transfer prohibited"};
    // Zero is a date like any other, the first second of 1970, and has to appear in the answer
    // rather than count as absent.
    details.registeredAt = 0;
    details.expiresAt = kExpiry;
    details.registrar = "Registrar, Inc.";
    details.nameservers = {"a.ns.example", "b.ns.example"};
    const json object = answerFor(Verdict::Registered, details);
    // Comparing whole objects also catches a field too many, such as updated_at or reason, which
    // this reply must not give.
    EXPECT_EQ(object, json::parse(R"({"name":"xn--fiq228c.com","unicode":"中文.com",
        "verdict":"registered","source":"rdap","registry":"rdap.example",
        "checked_at":"2027-01-15T08:00:00Z","status":["client transfer prohibited"],
        "registered_at":"1970-01-01T00:00:00Z","expires_at":"2027-01-15T08:00:00Z",
        "registrar":"Registrar, Inc.","nameservers":["a.ns.example","b.ns.example"]})"));

    // The six are name, unicode, verdict, source, registry and checked_at. The reason and retry
    // time that answerFor sets must not show up with this verdict.
    EXPECT_EQ(answerFor(Verdict::Free, {}).size(), 6u);  // the six fields every answer has
}

TEST(AnswerJson, UnknownGivesItsReasonAndNoDetails) {
    DomainDetails details;
    details.registrar = "ignored";
    const json object = answerFor(Verdict::Unknown, details);
    EXPECT_EQ(object.value("reason", ""), "RDAP status 500");
    EXPECT_EQ(object.value("retry_after", 0), 30);
    EXPECT_FALSE(object.contains("registrar"));
}

TEST(AnswerJson, BulkLinesCarryTheInputAsSent) {
    // Upper case and a final dot: a normalized name would lose both, so equality shows that the
    // input is echoed byte for byte.
    const std::string input = "\xE4\xB8\xAD\xE6\x96\x87.COM.";
    AnswerFacts facts;
    facts.verdict = Verdict::Free;
    EXPECT_EQ(json::parse(answerJson(facts, &input)).value("input", ""), input);
    // Bytes that are not UTF-8 do not break the line.
    EXPECT_TRUE(json::accept(invalidJson("\xFF\xFE", "the name is not UTF-8")));
    // The quotes must be escaped in the JSON text for the parser to give the same message back.
    EXPECT_EQ(json::parse(errorJson("x \"y\"")).value("error", ""), "x \"y\"");
}

struct LapseRow {
    const char* what;
    const char* name;
    std::vector<std::string> statuses;
    std::optional<std::int64_t> expiresAt;
    std::optional<std::int64_t> updatedAt;
    std::optional<std::int64_t> deletionAt;
    const char* stage;  // null: no estimate
    std::int64_t earliestFree;
    const char* rule;
};

TEST(AnswerJson, LapseIsEstimatedByTheRegistrysRule) {
    constexpr std::int64_t kChanged = kExpiry + 40 * kDay;  // the registrar's deletion
    const LapseRow rows[] = {
        {"gTLD redemption from the registrar's deletion",
         "x.com",
         {"redemption period"},
         kExpiry,
         kChanged,
         {},
         "redemption period",
         kChanged + 35 * kDay,
         "icann-gtld"},
        {"gTLD pending delete: only that stage is left",
         "x.com",
         {"pending delete"},
         kExpiry,
         kChanged,
         {},
         "pending delete",
         kChanged + 5 * kDay,
         "icann-gtld"},
        {"gTLD without a last-changed date",
         "x.com",
         {"redemption period"},
         kExpiry,
         {},
         {},
         nullptr,
         0,
         nullptr},
        {"a deletion event wins",
         "x.com",
         {"pending delete", "redemption period"},
         kExpiry,
         kChanged,
         kExpiry + 41 * kDay,
         "pending delete",
         kExpiry + 41 * kDay,
         "deletion-event"},
        {"CNNIC: 15 d from the expiration at the earliest",
         "x.cn",
         {"pending delete"},
         kExpiry,
         {},
         {},
         "pending delete",
         kExpiry + 15 * kDay,
         "cnnic"},
        {"a ccTLD on a gTLD back-end",
         "x.io",
         {"redemption period"},
         kExpiry,
         kChanged,
         {},
         "redemption period",
         kChanged + 35 * kDay,
         "registry-rgp"},
        {"a ccTLD without a rule",
         "x.de",
         {"redemption period"},
         kExpiry,
         kChanged,
         {},
         nullptr,
         0,
         nullptr},
        {"grace stage without any date",
         "x.com",
         {"pending delete"},
         {},
         {},
         {},
         nullptr,
         0,
         nullptr},
        {"dates without a grace stage",
         "x.com",
         {"active"},
         kExpiry,
         kChanged,
         kExpiry,
         nullptr,
         0,
         nullptr},
    };
    for (const LapseRow& row : rows) {
        DomainDetails details;
        details.statuses = row.statuses;
        details.expiresAt = row.expiresAt;
        details.updatedAt = row.updatedAt;
        details.deletionAt = row.deletionAt;
        const auto lapse = estimateLapse(details, row.name);
        if (!row.stage) {
            EXPECT_FALSE(lapse) << row.what;
            continue;
        }
        ASSERT_TRUE(lapse) << row.what;
        EXPECT_EQ(lapse->stage, row.stage) << row.what;
        EXPECT_EQ(rfc3339(lapse->earliestFree), rfc3339(row.earliestFree)) << row.what;
        EXPECT_EQ(lapse->rule, row.rule) << row.what;
        EXPECT_FALSE(lapse->basis.empty()) << row.what;
    }
    // The answer carries the estimate with its rule.
    DomainDetails details;
    details.statuses = {"redemption period"};
    details.updatedAt = kChanged;
    const json object = answerFor(Verdict::Registered, details);
    ASSERT_TRUE(object.contains("lapse"));
    EXPECT_EQ(object["lapse"].value("rule", ""), "icann-gtld");
    EXPECT_EQ(object["lapse"].value("earliest_free", ""), rfc3339(kChanged + 35 * kDay));
    EXPECT_TRUE(object["lapse"].value("estimate", false));
}

// The edges of the conversion: the epoch itself, a leap day in a century year divisible by 400, a
// time before 1970, and the last second that fits a four-digit year.
TEST(AnswerJson, DatesAreRfc3339InUtc) {
    EXPECT_EQ(rfc3339(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(rfc3339(951782400), "2000-02-29T00:00:00Z");
    EXPECT_EQ(rfc3339(-1), "1969-12-31T23:59:59Z");
    EXPECT_EQ(rfc3339(253402300799), "9999-12-31T23:59:59Z");
}

}  // namespace
