#include "registry/cache.h"

#include <algorithm>

namespace domainreg::registry {

namespace {

// Longer lives are cut to this, which keeps `now + ttl` far from overflowing the clock.
constexpr std::chrono::seconds kMaxTtl = std::chrono::hours(24 * 365 * 10);

// A negative time to live becomes zero, which storeAnswer takes to mean that the answer is not
// kept.
std::chrono::seconds boundedTtl(std::chrono::seconds ttl) {
    return std::clamp(ttl, std::chrono::seconds::zero(), kMaxTtl);
}

}  // namespace

AnswerCache::AnswerCache(std::size_t maxEntries, std::chrono::seconds ttlRegistered,
                         std::chrono::seconds ttlFree)
    : m_maxEntries(maxEntries),
      m_ttlRegistered(boundedTtl(ttlRegistered)),
      m_ttlFree(boundedTtl(ttlFree)) {}

std::chrono::seconds AnswerCache::ttlFor(Verdict verdict) const {
    switch (verdict) {
        case Verdict::Registered:
        case Verdict::Reserved:
            return m_ttlRegistered;
        case Verdict::Free:
            return m_ttlFree;
        case Verdict::Unknown:
            break;
    }
    return std::chrono::seconds::zero();
}

std::optional<Verdict> AnswerCache::find(std::string_view name, Clock::time_point now) {
    const std::optional<Answer> found = findAnswer(name, now);
    if (!found) {
        return std::nullopt;
    }
    return found->verdict;
}

void AnswerCache::store(std::string_view name, Verdict verdict, Clock::time_point now) {
    // Expiry runs on the steady clock passed in, while checkedAt is wall-clock time taken here.
    storeAnswer(name, Answer{verdict, {}, {}, std::chrono::system_clock::now()}, now);
}

std::optional<AnswerCache::Answer> AnswerCache::findAnswer(std::string_view name,
                                                           Clock::time_point now) {
    const std::lock_guard lock(m_mutex);
    const auto found = m_index.find(name);
    if (found == m_index.end()) {
        return std::nullopt;
    }
    const Entries::iterator entry = found->second;
    if (now >= entry->expiry) {
        m_index.erase(found);
        m_entries.erase(entry);
        return std::nullopt;
    }
    m_entries.splice(m_entries.begin(), m_entries, entry);
    return Answer{entry->verdict, entry->details, entry->host, entry->checkedAt};
}

void AnswerCache::storeAnswer(std::string_view name, const Answer& answer, Clock::time_point now,
                              Clock::time_point until) {
    const Verdict verdict = answer.verdict;
    const std::chrono::seconds ttl = ttlFor(verdict);
    const Clock::time_point expiry = std::min(now + ttl, until);
    if (m_maxEntries == 0 || ttl == std::chrono::seconds::zero() || expiry <= now) {
        return;
    }
    const std::lock_guard lock(m_mutex);
    if (const auto found = m_index.find(name); found != m_index.end()) {
        const Entries::iterator entry = found->second;
        entry->verdict = verdict;
        entry->details = answer.details;
        entry->host = answer.host;
        entry->checkedAt = answer.checkedAt;
        entry->expiry = expiry;
        m_entries.splice(m_entries.begin(), m_entries, entry);
        return;
    }
    while (m_entries.size() >= m_maxEntries) {
        m_index.erase(m_entries.back().name);
        m_entries.pop_back();
    }
    m_entries.push_front(
        Entry{std::string(name), expiry, verdict, answer.details, answer.host, answer.checkedAt});
    m_index.emplace(m_entries.front().name, m_entries.begin());
}

std::size_t AnswerCache::size() const {
    const std::lock_guard lock(m_mutex);
    return m_entries.size();
}

}  // namespace domainreg::registry
