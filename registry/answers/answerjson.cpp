#include "registry/answers/answerjson.h"

#include "registry/routing/suffixdirectory.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "registry/answers/lookup.h"
#include "registry/protocol/whoisprofiles.h"
#include "registry/text/codes.h"
#include "registry/text/names.h"

namespace domainreg::registry {

namespace {

using json = nlohmann::ordered_json;

constexpr std::int64_t kDay = 86400;

bool holds(const std::vector<std::string>& statuses, std::string_view status) {
    return std::find(statuses.begin(), statuses.end(), status) != statuses.end();
}

// Invalid UTF-8 in a client's input is written as U+FFFD rather than failing the line.
std::string dump(const json& object) {
    return object.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::optional<Lapse> estimateLapse(const DomainDetails& details, std::string_view suffix) {
    std::string_view stage;
    if (holds(details.statuses, "pending delete")) {
        stage = "pending delete";
    } else if (holds(details.statuses, "redemption period")) {
        stage = "redemption period";
    } else {
        return std::nullopt;
    }
    if (details.deletionAt) {
        return Lapse{stage, *details.deletionAt, kDeletionEventBasis, kDeletionEventCode};
    }
    const LapseRule* rule = lapseRuleFor(suffix);
    if (!rule) {
        return std::nullopt;
    }
    const bool fromChange = rule->start == LapseRule::Start::LastChanged;
    const std::optional<std::int64_t>& start = fromChange ? details.updatedAt : details.expiresAt;
    if (!start) {
        return std::nullopt;
    }
    // The last change of a name in pending delete is its start: only that stage is left.
    const std::int64_t days = fromChange && stage == "pending delete"
                                  ? rule->pendingDeleteDays
                                  : rule->redemptionDays + rule->pendingDeleteDays;
    return Lapse{stage, *start + days * kDay, rule->basis, rule->code};
}

std::string rfc3339(std::chrono::system_clock::time_point when) {
    return rfc3339(
        std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count());
}

std::string answerJson(const AnswerFacts& facts, const std::string* input) {
    json object = json::object();
    if (input) {
        object["input"] = *input;
    }
    object["name"] = std::string(facts.name);
    object["unicode"] = std::string(facts.unicode);
    object["verdict"] = std::string(verdictName(facts.verdict));
    object["source"] = std::string(facts.source);
    if (!facts.host.empty()) {
        object["registry"] = std::string(facts.host);
    }
    object["checked_at"] = rfc3339(facts.checkedAt);
    const std::string_view reducedFrom = !facts.reducedFrom.empty() ? facts.reducedFrom
                                         : input ? canonicalText(*input).reducedFrom
                                                 : std::string_view();
    if (!reducedFrom.empty()) {
        object["reduced_from"] = std::string(reducedFrom);
    }
    if (const std::size_t dot = facts.name.find('.'); dot != std::string_view::npos) {
        if (const std::string_view restricted = restrictionOf(facts.name.substr(dot + 1));
            !restricted.empty()) {
            object["restricted"] = std::string(restricted);
        }
    }
    if (facts.verdict == Verdict::Unknown) {
        object["reason"] = std::string(facts.reason);
        object["reason_code"] =
            std::string(facts.reasonCode.empty() ? reasonCodeFor(facts.reason) : facts.reasonCode);
        object["retry_after"] = facts.retryAfter.count();
        return dump(object);
    }
    if (!facts.details) {
        return dump(object);
    }
    const DomainDetails& details = *facts.details;
    if (!details.statuses.empty()) {
        object["status"] = details.statuses;
    }
    const std::pair<const char*, const std::optional<std::int64_t>*> dates[] = {
        {"registered_at", &details.registeredAt},
        {"expires_at", &details.expiresAt},
        {"updated_at", &details.updatedAt},
    };
    for (const auto& [key, date] : dates) {
        if (*date) {
            object[key] = rfc3339(**date);
        }
    }
    if (!details.registrar.empty()) {
        object["registrar"] = details.registrar;
    }
    if (!details.nameservers.empty()) {
        object["nameservers"] = details.nameservers;
    }
    if (const auto lapse = estimateLapse(details, facts.name)) {
        object["lapse"] = {{"stage", std::string(lapse->stage)},
                           {"earliest_free", rfc3339(lapse->earliestFree)},
                           {"basis", std::string(lapse->basis)},
                           {"rule", std::string(lapse->rule)},
                           {"estimate", true}};
    }
    return dump(object);
}

std::string invalidJson(std::string_view input, std::string_view error, std::string_view reasonCode,
                        std::string_view reducedFrom) {
    json object = {{"input", std::string(input)},
                   {"verdict", "invalid"},
                   {"error", std::string(error)},
                   {"reason_code", std::string(reasonCode)}};
    if (!reducedFrom.empty()) {
        object["reduced_from"] = std::string(reducedFrom);
    }
    return dump(object);
}

std::string errorJson(std::string_view error, std::string_view reasonCode) {
    json object{{"error", std::string(error)}};
    if (!reasonCode.empty()) {
        object["reason_code"] = std::string(reasonCode);
    }
    return dump(object);
}

AnswerFacts lookupFacts(const LookupResult& result, std::chrono::seconds leastRetry) {
    AnswerFacts facts;
    facts.verdict = result.verdict;
    facts.source = result.source;
    facts.host = result.host.empty() ? result.registry : result.host;
    facts.checkedAt = result.checkedAt != std::chrono::system_clock::time_point{}
                          ? result.checkedAt
                          : std::chrono::system_clock::now();
    facts.details = &result.details;
    if (result.verdict == Verdict::Unknown) {
        facts.reason = result.detail;
        facts.reasonCode = result.reasonCode;
        facts.retryAfter = std::max(result.retryAfter, leastRetry);
    }
    return facts;
}

}  // namespace domainreg::registry
