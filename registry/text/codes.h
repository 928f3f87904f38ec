#pragma once

#include <span>
#include <string>
#include <string_view>

// The machine codes an answer carries and the words for them in English and Simplified
// Chinese: why a name is unknown or invalid and what to do, what a registry status means, which
// registrants a restricted suffix takes, how a lapse date was estimated. One table for the API
// (GET /v1/codes), the page and the command.
namespace domainreg::registry {

enum class Language { English, Chinese };

// Why an answer is unknown or invalid, and what the user can do about it.
struct ReasonWords {
    std::string_view code;  // lower-case ASCII with hyphens
    std::string_view en;
    std::string_view zh;
    std::string_view adviceEn;
    std::string_view adviceZh;
};

// A status, restriction, lapse rule or verdict.
struct CodeWords {
    std::string_view code;
    std::string_view en;
    std::string_view zh;
};

// The reason of an unknown answer, or the error of an invalid name, for `code`; null when the
// code is not in the table.
const ReasonWords* findReason(std::string_view code);
const CodeWords* findStatus(std::string_view rdapStatus);
const CodeWords* findRestriction(std::string_view code);
const CodeWords* findLapseRule(std::string_view code);
const CodeWords* findVerdict(std::string_view verdict);

// The code for the English reason text the engine, the shared lookup or the command gives an
// unknown answer ("timed out", "RDAP status 503", a libcurl error text, ...); "lookup-failed"
// for a text no row knows.
std::string_view reasonCodeFor(std::string_view reason);

// The words of `row` in `language`.
inline std::string_view words(const CodeWords& row, Language language) {
    return language == Language::Chinese ? row.zh : row.en;
}
inline std::string_view words(const ReasonWords& row, Language language) {
    return language == Language::Chinese ? row.zh : row.en;
}
inline std::string_view advice(const ReasonWords& row, Language language) {
    return language == Language::Chinese ? row.adviceZh : row.adviceEn;
}

// Every row of each table.
std::span<const ReasonWords> reasonTable();
std::span<const CodeWords> statusTable();
std::span<const CodeWords> restrictionTable();
std::span<const CodeWords> lapseRuleTable();
std::span<const CodeWords> verdictTable();

// {"reasons":{CODE:{"en","zh","advice","advice_en"}},"statuses":{STATUS:{"en","zh"}},
//  "restrictions":{..},"lapse_rules":{..},"verdicts":{..}}
std::string codesJson();

}  // namespace domainreg::registry
