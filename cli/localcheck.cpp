#include "cli/localcheck.h"

#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "cli/inputs.h"
#include "registry/names.h"

namespace domainreg::cli {

namespace {

using Json = nlohmann::ordered_json;
using registry::LookupResult;

constexpr auto kTickInterval = std::chrono::milliseconds(200);
constexpr const char* kClient = "domainreg-check";

// A name ready for the engine, or why it cannot be asked.
struct Prepared {
    registry::LookupRequest request;
    std::string unicode;
    std::string error;  // empty when the name can be asked
};

bool isWindowSuffix(const std::string& suffix) {
    for (const std::string& known : windowSuffixes()) {
        if (known == suffix) {
            return true;
        }
    }
    return false;
}

// One label directly under a suffix that has a registry: a top-level domain, or one of the
// window's second-level suffixes.
Prepared prepare(const std::string& input, const registry::LookupConfig& config) {
    Prepared prepared;
    const auto name = registry::normalizeName(input);
    const std::size_t dot = name ? name->find('.') : std::string::npos;
    if (dot == std::string::npos) {
        prepared.error = "not a domain name";
        return prepared;
    }
    const std::string label = name->substr(0, dot);
    const std::string suffix = name->substr(dot + 1);
    const bool registrable = suffix.find('.') == std::string::npos || isWindowSuffix(suffix);
    if (!registrable || registry::routeFor(suffix, config.bootstrap, config.whois).kind ==
                            registry::Route::Kind::None) {
        prepared.error = "no registry known for ." + suffix;
        return prepared;
    }
    const registry::NameResult made = registry::makeDomainName(label, suffix);
    prepared.unicode = made.ok() ? made.domain.unicodeName : *name;
    prepared.request.name = *name;
    prepared.request.suffix = suffix;
    prepared.request.client = kClient;
    prepared.request.bulk = true;
    return prepared;
}

std::string rfc3339(std::int64_t seconds) {
    const auto time = static_cast<std::time_t>(seconds);
    std::tm parts{};
    gmtime_r(&time, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// The answer object as the check API writes it.
Answer answerOf(const std::string& input, const Prepared& prepared, const LookupResult& result) {
    Json object;
    object["input"] = input;
    object["name"] = prepared.request.name;
    object["unicode"] = prepared.unicode;
    object["verdict"] = std::string(registry::verdictName(result.verdict));
    object["source"] = result.source;
    if (!result.host.empty()) {
        object["registry"] = result.host;
    }
    // When the registry answered; now, for an engine that does not say.
    const auto checkedAt = result.checkedAt != std::chrono::system_clock::time_point{}
                               ? result.checkedAt
                               : std::chrono::system_clock::now();
    object["checked_at"] = rfc3339(
        std::chrono::duration_cast<std::chrono::seconds>(checkedAt.time_since_epoch()).count());
    const registry::DomainDetails& details = result.details;
    if (!details.statuses.empty()) {
        object["status"] = details.statuses;
    }
    const std::pair<const char*, const std::optional<std::int64_t>*> dates[] = {
        {"registered_at", &details.registeredAt},
        {"expires_at", &details.expiresAt},
        {"updated_at", &details.updatedAt},
    };
    for (const auto& [key, value] : dates) {
        if (*value) {
            object[key] = rfc3339(**value);
        }
    }
    if (!details.registrar.empty()) {
        object["registrar"] = details.registrar;
    }
    if (!details.nameservers.empty()) {
        object["nameservers"] = details.nameservers;
    }
    if (result.verdict == registry::Verdict::Unknown) {
        object["reason"] = result.detail;
        if (result.retryAfter.count() > 0) {
            object["retry_after"] = result.retryAfter.count();
        }
    }
    auto answer = parseAnswer(object.dump(-1, ' ', false, Json::error_handler_t::replace));
    return answer ? *answer : unknownAnswer(input, "an answer that could not be written");
}

}  // namespace

void checkLocally(const std::vector<std::string>& names, registry::LookupConfig config,
                  const std::function<void(const Answer&)>& onAnswer,
                  const std::function<void()>& onTick) {
    std::vector<Prepared> prepared;
    prepared.reserve(names.size());
    for (const std::string& input : names) {
        prepared.push_back(prepare(input, config));
    }

    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<std::pair<std::size_t, LookupResult>> results;
    std::size_t waiting = 0;
    {
        registry::LookupEngine engine(std::move(config));
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (!prepared[i].error.empty()) {
                onAnswer(invalidAnswer(names[i], prepared[i].error));
                continue;
            }
            ++waiting;
            engine.lookup(prepared[i].request, [&, i](const LookupResult& result) {
                std::lock_guard lock(mutex);
                results.emplace_back(i, result);
                arrived.notify_one();
            });
        }
        while (waiting > 0) {
            std::unique_lock lock(mutex);
            arrived.wait_for(lock, kTickInterval, [&] { return !results.empty(); });
            auto ready = std::move(results);
            results.clear();
            lock.unlock();
            for (const auto& [i, result] : ready) {
                --waiting;
                onAnswer(answerOf(names[i], prepared[i], result));
            }
            onTick();
        }
    }
}

}  // namespace domainreg::cli
