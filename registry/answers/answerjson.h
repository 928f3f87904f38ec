#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "registry/protocol/details.h"
#include "registry/text/timestamps.h"
#include "registry/text/verdict.h"

// The JSON form of an answer, as the service's API writes it and the command-line checker
// prints it.
namespace domainreg::registry {

// The most bytes a bulk body may have.
inline constexpr std::size_t kMaxBulkBody = 1 << 20;

// What one answer says. Views must outlive the call.
struct AnswerFacts {
    std::string_view name;     // lower-case A-label form
    std::string_view unicode;  // U-label form
    Verdict verdict = Verdict::Unknown;
    std::string_view source;  // "rdap", "whois", "cache" or "override"
    std::string_view host;    // the registry host asked; empty: none (override)
    std::chrono::system_clock::time_point checkedAt{};
    const DomainDetails* details = nullptr;  // null or empty: no detail fields
    std::string_view reason;                 // unknown only
    std::string_view reasonCode;             // unknown only; empty: the code of `reason`
    std::chrono::seconds retryAfter{0};      // unknown only
    // "url" or "email" when the name was cut out of one; empty with an input: from the input.
    std::string_view reducedFrom;
};

// When a name in its registry's grace stages can become free at the earliest. An estimate.
struct Lapse {
    std::string_view stage;         // "redemption period" or "pending delete"
    std::int64_t earliestFree = 0;  // seconds since 1970-01-01 UTC
    std::string_view basis;         // the rule in English
    std::string_view rule;          // its code (LapseRule::code, or "deletion-event")
};

// nullopt unless the statuses hold a grace stage and either the reply's deletion event, or
// the lapse rule of the registry of `suffix` (the name or its suffix; registry/whoisprofiles.h)
// with the date it starts from, supports a date.
std::optional<Lapse> estimateLapse(const DomainDetails& details, std::string_view suffix);

// "2026-12-15T14:00:00Z", as rfc3339(seconds) of registry/timestamps.h.
std::string rfc3339(std::chrono::system_clock::time_point when);

struct LookupResult;

// What a lookup's result says as an answer: the time it came (now, when the engine did not
// say), its host (the registry's, when none named one), and for an unknown answer its reason,
// its code and a wait of at least `leastRetry`. Views into `result`; the name and its U-label
// are the caller's to fill in.
AnswerFacts lookupFacts(const LookupResult& result, std::chrono::seconds leastRetry);

// One JSON object on one line, without a line end. A name under a suffix whose registration is
// restricted carries "restricted":CODE. With `input`, the object also carries the
// string as the client sent it (bulk answers).
std::string answerJson(const AnswerFacts& facts, const std::string* input = nullptr);
// {"input":"...","verdict":"invalid","error":"...","reason_code":"..."} (and "reduced_from"
// when the name was taken from a URL or an e-mail address)
std::string invalidJson(std::string_view input, std::string_view error,
                        std::string_view reasonCode = "not-a-name",
                        std::string_view reducedFrom = {});
// {"error":"..."}, with "reason_code" when one is given.
std::string errorJson(std::string_view error, std::string_view reasonCode = {});

}  // namespace domainreg::registry
