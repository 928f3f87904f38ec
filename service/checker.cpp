#include "service/checker.h"

#include "registry/answers/answerjson.h"

#include <algorithm>
#include <utility>

namespace domainreg::service {

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

Found fromLookup(const registry::LookupResult& result) {
    const registry::AnswerFacts facts = registry::lookupFacts(result, kUnknownRetryAfter);
    return {facts.verdict,    facts.source,    std::string(facts.host),
            facts.checkedAt,  result.details,  std::string(facts.reason),
            facts.retryAfter, facts.reasonCode};
}

// The answer to a single check (no input) or a bulk line (with the input it answers).
std::string foundJson(std::string_view name, std::string_view unicode, const Found& found,
                      std::optional<std::string_view> input, std::string_view reducedFrom) {
    registry::AnswerFacts facts;
    facts.name = name;
    facts.unicode = unicode;
    facts.verdict = found.verdict;
    facts.source = found.source;
    facts.host = found.host;
    facts.checkedAt = found.checkedAt;
    facts.details = &found.details;
    facts.reason = found.reason;
    facts.retryAfter = found.retryAfter;
    facts.reducedFrom = reducedFrom;
    facts.reasonCode = found.reasonCode;
    if (!input) {
        return registry::answerJson(facts);
    }
    const std::string text(*input);
    return registry::answerJson(facts, &text);
}

std::optional<Found> Checker::answerAtHand(const std::string& name) const {
    if (const auto known = m_services.overrides.find(name); known != m_services.overrides.end()) {
        return Found{known->second, "override", {}, std::chrono::system_clock::now(), {}, {}, {}};
    }
    if (auto cached = m_services.cache.findAnswer(name, Clock::now())) {
        m_services.metrics.countCacheHit();
        return Found{cached->verdict,
                     "cache",
                     std::move(cached->host),
                     cached->checkedAt,
                     std::move(cached->details),
                     {},
                     {}};
    }
    return std::nullopt;
}

void Checker::lookUp(registry::LookupRequest request, const std::function<void()>& park,
                     registry::LookupCallback done) const {
    using Read = registry::SharedLookups::Read;
    const auto settled = [this, name = request.name, done](const registry::LookupResult& raw) {
        done(settle(name, raw));
    };
    if (m_services.shared && m_services.sharedReader) {
        // A stored answer is read on this thread first; the shared lookup takes it from there
        // when there is none, or when the store did not answer. The read goes out before the
        // check is parked (its answer comes on this thread, later).
        using Outcome = registry::SharedReader::Outcome;
        const auto afterRead = [this, request, settled](
                                   Outcome outcome, std::optional<registry::SharedAnswer> found) {
            if (outcome == Outcome::Hit) {
                settled(m_services.shared->take(request.name, *found));
                return;
            }
            submit(request, settled,
                   outcome == Outcome::Miss ? Read::NothingStored : Read::StoreFailed);
        };
        if (m_services.sharedReader->get(request.name, afterRead)) {
            park();
            return;
        }
    }
    // Parked before the lookup starts, so that its answer can never arrive first.
    park();
    submit(std::move(request), settled);
}

void Checker::submit(registry::LookupRequest request, registry::LookupCallback done,
                     registry::SharedLookups::Read read) const {
    if (m_services.shared) {
        m_services.shared->lookup(std::move(request), std::move(done), read);
    } else {
        m_services.engine.lookup(std::move(request), std::move(done));
    }
}

registry::LookupResult Checker::settle(std::string_view name,
                                       const registry::LookupResult& raw) const {
    registry::LookupResult result = raw;
    if (result.checkedAt == std::chrono::system_clock::time_point{}) {
        result.checkedAt = std::chrono::system_clock::now();
    }
    if (result.host.empty()) {
        result.host = result.registry;
    }
    if (!m_services.shared) {  // the shared lookups fill the local cache themselves
        m_services.cache.storeAnswer(
            name, {result.verdict, result.details, result.host, result.checkedAt}, Clock::now());
    }
    return result;
}

std::size_t Checker::queuedFor(const std::string& client) const {
    return m_services.shared ? m_services.shared->queuedFor(client)
                             : m_services.engine.queuedFor(client);
}

}  // namespace domainreg::service
