#include "service/checker.h"

#include <algorithm>
#include <utility>

namespace domainreg::service {

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

Found fromLookup(const registry::LookupResult& result) {
    const bool unknown = result.verdict == registry::Verdict::Unknown;
    return {result.verdict,
            result.source,
            result.host,
            result.checkedAt,
            result.details,
            unknown ? result.detail : "",
            unknown ? std::max(result.retryAfter, kUnknownRetryAfter) : std::chrono::seconds{},
            unknown ? result.reasonCode : std::string_view{}};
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
