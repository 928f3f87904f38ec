// The table of codes: every code has words in both languages, and every reason the engine, the
// shared lookup and the command give maps to a code of the table. Canonical names and the
// rules an invalid name breaks.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "registry/protocol/details.h"
#include "registry/text/codes.h"
#include "registry/text/names.h"

using namespace domainreg::registry;

namespace {

bool isCode(std::string_view code) {
    if (code.empty() || code.front() == '-' || code.back() == '-') {
        return false;
    }
    for (const char c : code) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
            return false;
        }
    }
    return true;
}

// Chinese words hold at least one CJK ideograph (U+4E00..U+9FFF: E4 B8 80..E9 BF BF).
bool holdsChinese(std::string_view text) {
    for (std::size_t i = 0; i + 2 < text.size(); ++i) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead >= 0xE4 && lead <= 0xE9) {
            return true;
        }
    }
    return false;
}

template <typename Row>
void expectBothWords(std::span<const Row> table, const char* name) {
    std::set<std::string_view> seen;
    for (const Row& row : table) {
        EXPECT_TRUE(isCode(row.code) || std::string_view(name) == "statuses")
            << name << ": " << row.code;
        EXPECT_TRUE(seen.insert(row.code).second) << name << ": twice " << row.code;
        EXPECT_FALSE(row.en.empty()) << name << ": " << row.code;
        EXPECT_FALSE(holdsChinese(row.en)) << name << ": " << row.code;
        EXPECT_TRUE(holdsChinese(row.zh)) << name << ": " << row.code;
    }
}

TEST(Codes, EveryCodeHasEnglishAndChineseWords) {
    expectBothWords(reasonTable(), "reasons");
    expectBothWords(statusTable(), "statuses");
    expectBothWords(restrictionTable(), "restrictions");
    expectBothWords(lapseRuleTable(), "lapse rules");
    expectBothWords(verdictTable(), "verdicts");
    for (const ReasonWords& row : reasonTable()) {
        EXPECT_FALSE(row.adviceEn.empty()) << row.code;
        EXPECT_TRUE(holdsChinese(row.adviceZh)) << row.code;
    }
}

TEST(Codes, EveryMappedRegistryStatusHasWords) {
    for (const std::string_view status : mappedRdapStatuses()) {
        EXPECT_NE(findStatus(status), nullptr) << status;
    }
}

TEST(Codes, NamedRowsArePresent) {
    for (const char* rule : {"icann-gtld-deletion", "cnnic-expiration", "expiration-default"}) {
        EXPECT_NE(findLapseRule(rule), nullptr) << rule;
    }
    for (const char* restriction : {"government", "education", "military"}) {
        EXPECT_NE(findRestriction(restriction), nullptr) << restriction;
    }
    for (const char* verdict : {"registered", "free", "reserved", "unknown", "invalid"}) {
        EXPECT_NE(findVerdict(verdict), nullptr) << verdict;
    }
}

struct TextRow {
    std::string text;
    std::string code;
};

// The reasons as the engine (registry/lookupengine.cpp), the shared lookup and the command
// write them.
TEST(Codes, EveryReasonTextHasItsCode) {
    const TextRow rows[] = {
        {"timed out", "timeout"},
        {"timed out waiting for a free registry slot", "slot-timeout"},
        {"the lookup under way did not end in time", "shared-timeout"},
        {"registry asked to wait (429)", "rate-limited"},
        {"registry asked to wait (rate limited)", "rate-limited"},
        {"cancelled", "cancelled"},
        {"shutting down", "shutting-down"},
        {"no registry known for .example", "no-route"},
        {"out of memory", "out-of-memory"},
        {"libcurl refused an option", "internal-error"},
        {"reply over the size limit", "reply-too-large"},
        {"unreadable WHOIS reply", "whois-unreadable"},
        {"RDAP status 200", "rdap-unreadable"},
        {"RDAP status 503", "rdap-server-error"},
        {"RDAP status 403", "rdap-status"},
        {"too many redirects", "redirect-refused"},
        {"redirect to another scheme", "redirect-refused"},
        {"redirect to a host that is not a registry", "redirect-refused"},
        {"the service did not answer it", "service-incomplete"},
        {"not answered: the service answered 500", "service-failed"},
        {curl_easy_strerror(CURLE_OPERATION_TIMEDOUT), "timeout"},
        {curl_easy_strerror(CURLE_COULDNT_RESOLVE_HOST), "dns-failure"},
        {curl_easy_strerror(CURLE_COULDNT_CONNECT), "connect-failed"},
        {curl_easy_strerror(CURLE_PEER_FAILED_VERIFICATION), "tls-error"},
        {curl_easy_strerror(CURLE_SSL_CONNECT_ERROR), "tls-error"},
        {curl_easy_strerror(CURLE_RECV_ERROR), "network-error"},
        {curl_easy_strerror(CURLE_GOT_NOTHING), "network-error"},
        {curl_easy_strerror(CURLE_COULDNT_RESOLVE_PROXY), "proxy-failure"},
        {curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS), "transfer-failed"},
        {"something no row knows", "lookup-failed"},
    };
    for (const TextRow& row : rows) {
        const std::string_view code = reasonCodeFor(row.text);
        EXPECT_EQ(code, row.code) << row.text;
        EXPECT_NE(findReason(code), nullptr) << row.text;
    }
}

TEST(Codes, JsonServesEveryTableInTheSharedShape) {
    const auto object = nlohmann::json::parse(codesJson());
    EXPECT_EQ(object["reasons"].size(), reasonTable().size());
    EXPECT_EQ(object["statuses"].size(), statusTable().size());
    EXPECT_EQ(object["restrictions"].size(), restrictionTable().size());
    EXPECT_EQ(object["lapse_rules"].size(), lapseRuleTable().size());
    EXPECT_EQ(object["reasons"]["timeout"]["advice"], "稍后重试");
    EXPECT_EQ(object["reasons"]["timeout"]["en"], findReason("timeout")->en);
    EXPECT_EQ(object["statuses"]["client transfer prohibited"]["zh"], "注册商禁止转移");
    EXPECT_EQ(object["restrictions"]["government"]["zh"], "仅限政府机关注册");
    EXPECT_TRUE(object["lapse_rules"].contains("cnnic-expiration"));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Canonical names: every spelling of one name gives one key; pasted URLs and e-mail addresses
// give their host and say so.

namespace {

struct CanonicalRow {
    std::string input;
    std::string key;
    std::string_view reducedFrom;
};

TEST(CanonicalNames, SpellingsOfOneNameShareOneKey) {
    const CanonicalRow rows[] = {
        {"example.com", "example.com", ""},
        {"EXAMPLE.COM", "example.com", ""},
        {"example.com.", "example.com", ""},
        {"  example.com\t", "example.com", ""},
        {"ｅｘａｍｐｌｅ．ｃｏｍ", "example.com", ""},  // full-width letters and full stop
        {"ＥＸＡＭＰＬＥ。com", "example.com", ""},     // ideographic full stop
        {"example｡com", "example.com", ""},             // half-width ideographic full stop
        {"ex－ample１.com", "ex-ample1.com", ""},       // full-width hyphen and digit
        {"\xE3\x80\x80"
         "example.com",
         "example.com", ""},  // ideographic space
        {"中文.com", "xn--fiq228c.com", ""},
        {"xn--fiq228c.com", "xn--fiq228c.com", ""},
        {"XN--FIQ228C.COM.", "xn--fiq228c.com", ""},
        {"http://example.com", "example.com", "url"},
        {"HTTPS://user:pw@Example.com:8443/a/b?c=d#e", "example.com", "url"},
        {"ｈｔｔｐｓ：／／example.com／path", "example.com", "url"},
        {"example.com/path", "example.com", "url"},
        {"example.com?q=1", "example.com", "url"},
        {"someone@example.com", "example.com", "email"},
        {"mailto:Someone@Example.COM", "example.com", "email"},
        {"someone＠example.com", "example.com", "email"},
        {"not a name", "not a name", ""},
        {"path/only", "path/only", ""},  // no dot before the slash: no host to reduce to
    };
    for (const CanonicalRow& row : rows) {
        EXPECT_EQ(canonicalKey(row.input), row.key) << row.input;
        EXPECT_EQ(canonicalText(row.input).reducedFrom, row.reducedFrom) << row.input;
    }
}

TEST(CanonicalNames, ProblemNamesTheRuleItBreaks) {
    const std::pair<std::string, std::string_view> rows[] = {
        {"", "empty-name"},
        {"a..com", "empty-label"},
        {std::string(64, 'a') + ".com", "label-too-long"},
        {std::string(63, 'a') + "." + std::string(63, 'a') + "." + std::string(63, 'a') + "." +
             std::string(63, 'a') + ".com",
         "name-too-long"},
        {"-a.com", "hyphen-edge"},
        {"ab--c.com", "hyphen-3-4"},
        {"xn--abc.com", "invalid-a-label"},
        {"a_b.com", "disallowed-character"},
        {"a\xFF.com", "not-utf8"},
        {"example.com", ""},
    };
    for (const auto& [input, code] : rows) {
        const NameProblem problem = nameProblem(input);
        EXPECT_EQ(problem.code, code) << input;
        if (!code.empty()) {
            EXPECT_NE(findReason(problem.code), nullptr) << input;
            EXPECT_FALSE(problem.text.empty()) << input;
        }
    }
}

}  // namespace
