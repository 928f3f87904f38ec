#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "registry/details.h"
#include "registry/verdict.h"

namespace domainreg::registry {

// Answers by name, bounded by an entry count (least recently used goes first), each kept for
// the time-to-live of its verdict. Unknown answers and verdicts whose time-to-live is zero are
// never stored. Safe to use from several threads.
class AnswerCache {
public:
    using Clock = std::chrono::steady_clock;

    AnswerCache(std::size_t maxEntries, std::chrono::seconds ttlRegistered,
                std::chrono::seconds ttlFree);

    // The cached verdict for `name`, if one is there and not expired; a hit makes it the most
    // recently used. An expired entry is dropped.
    std::optional<Verdict> find(std::string_view name, Clock::time_point now);
    void store(std::string_view name, Verdict verdict, Clock::time_point now);

    // An answer with what the registry said besides the verdict.
    struct Answer {
        Verdict verdict = Verdict::Unknown;
        DomainDetails details;
        std::string host;  // the registry host that answered
        std::chrono::system_clock::time_point checkedAt{};
    };
    std::optional<Answer> findAnswer(std::string_view name, Clock::time_point now);
    // Kept for its verdict's time to live, or until `until` if that comes sooner.
    void storeAnswer(std::string_view name, const Answer& answer, Clock::time_point now,
                     Clock::time_point until = Clock::time_point::max());

    std::size_t size() const;

private:
    // One node per name, most recently used first; the index's keys view the nodes' names.
    struct Entry {
        std::string name;
        Clock::time_point expiry;
        Verdict verdict;
        DomainDetails details;
        std::string host;
        std::chrono::system_clock::time_point checkedAt{};
    };
    using Entries = std::list<Entry>;

    std::chrono::seconds ttlFor(Verdict verdict) const;

    const std::size_t m_maxEntries;
    const std::chrono::seconds m_ttlRegistered;
    const std::chrono::seconds m_ttlFree;
    mutable std::mutex m_mutex;
    Entries m_entries;
    std::unordered_map<std::string_view, Entries::iterator> m_index;
};

}  // namespace domainreg::registry
