#include "cli/localcheck.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "cli/terminal.h"
#include "registry/answers/answerjson.h"
#include "registry/routing/suffixdirectory.h"
#include "registry/text/utf8.h"

namespace domainreg::cli {

namespace {

using registry::LookupResult;

// The longest wait for a result before onTick gets its turn.
constexpr auto kTickInterval = std::chrono::milliseconds(200);
constexpr const char* kClient = "domainreg-check";

// What the service says an unknown answer's asker should wait at least.
constexpr std::chrono::seconds kUnknownRetryAfter{30};

// A name ready for the engine, or why it cannot be asked: read as the service reads it.
struct Prepared {
    registry::LookupRequest request;
    std::string unicode;
    std::string error;  // empty when the name can be asked
    std::string_view reasonCode;
    std::string_view reducedFrom;
};

Prepared prepare(const std::string& input, const registry::SuffixDirectory& suffixes) {
    registry::ApiName resolved = suffixes.resolve(input);
    Prepared prepared;
    prepared.error = std::move(resolved.error);
    prepared.reasonCode = resolved.reasonCode;
    prepared.reducedFrom = resolved.reducedFrom;
    prepared.unicode = std::move(resolved.domain.unicodeName);
    prepared.request.name = std::move(resolved.domain.name);
    prepared.request.suffix = std::move(resolved.suffix);
    prepared.request.route = std::move(resolved.route);
    prepared.request.client = kClient;
    prepared.request.bulk = true;
    return prepared;
}

// The answer object as the service writes it for a lookup's result.
Answer answerOf(const std::string& input, const Prepared& prepared, const LookupResult& result) {
    registry::AnswerFacts facts = registry::lookupFacts(result, kUnknownRetryAfter);
    facts.name = prepared.request.name;
    facts.unicode = prepared.unicode;
    auto answer = parseAnswer(registry::answerJson(facts, &input));
    return answer ? *answer : unknownAnswer(input, "an answer that could not be written");
}

}  // namespace

void checkLocally(const std::vector<std::string>& names, registry::LookupConfig config,
                  const std::function<void(const Answer&)>& onAnswer,
                  const std::function<void()>& onTick) {
    const registry::SuffixDirectory suffixes(config.routing);
    std::vector<Prepared> prepared;
    prepared.reserve(names.size());
    for (const std::string& input : names) {
        prepared.push_back(prepare(input, suffixes));
    }

    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<std::pair<std::size_t, LookupResult>> results;
    std::size_t waiting = 0;
    {
        registry::LookupEngine engine(std::move(config));
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (!prepared[i].error.empty()) {
                onAnswer(invalidAnswer(names[i], prepared[i].error, prepared[i].reasonCode,
                                       prepared[i].reducedFrom));
                continue;
            }
            ++waiting;
            engine.lookup(prepared[i].request, [&, i](const LookupResult& result) {
                std::lock_guard lock(mutex);
                results.emplace_back(i, result);
                arrived.notify_one();
            });
        }
        while (waiting > 0 && !terminal::interrupted()) {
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
