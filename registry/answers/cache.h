#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "registry/protocol/details.h"
#include "registry/text/verdict.h"

namespace domainreg::registry {

// Answers by name, bounded by an entry count (least recently used goes first), each kept for
// the time-to-live of its verdict. Unknown answers and verdicts whose time-to-live is zero are
// never stored. Safe to use from several threads.
//
// Each entry is one byte string: the name, then the answer packed (numbers as variable-length
// integers; statuses, registrar and host as numbers of strings shared by all entries, each kept
// once while an entry uses it; name servers as they are).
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
    // Distinct shared strings (statuses, registrars, hosts) held now.
    std::size_t sharedStrings() const;

private:
    // Strings many entries hold, each stored once and counted; a number names one while an
    // entry holds it, and is reused after the last one lets go.
    class SharedStrings {
    public:
        std::uint32_t acquire(std::string_view text);
        void release(std::uint32_t id);
        std::string_view text(std::uint32_t id) const { return m_slots[id].text; }
        std::size_t size() const { return m_ids.size(); }

    private:
        struct Slot {
            std::string text;
            std::uint32_t users = 0;
        };
        std::deque<Slot> m_slots;  // a deque: slots never move, so the index may view them
        std::vector<std::uint32_t> m_free;
        std::unordered_map<std::string_view, std::uint32_t> m_ids;
    };

    // One node per name, most recently used first; the index's keys view the names inside
    // the packed strings.
    struct Entry {
        std::string packed;
        Clock::time_point expiry;
    };
    using Entries = std::list<Entry>;

    std::chrono::seconds ttlFor(Verdict verdict) const;
    std::string pack(std::string_view name, const Answer& answer);
    Answer unpack(std::string_view packed) const;
    void releaseShared(std::string_view packed);
    void erase(Entries::iterator entry);
    // The entry for `name`, made the most recently used; end() when there is none or it has
    // expired (then dropped). Called with the mutex held.
    Entries::iterator liveEntry(std::string_view name, Clock::time_point now);

    const std::size_t m_maxEntries;
    const std::chrono::seconds m_ttlRegistered;
    const std::chrono::seconds m_ttlFree;
    mutable std::mutex m_mutex;
    Entries m_entries;
    std::unordered_map<std::string_view, Entries::iterator> m_index;
    SharedStrings m_shared;
};

}  // namespace domainreg::registry
