#include "registry/answers/cache.h"

#include <algorithm>

namespace domainreg::registry {

namespace {

// Longer lives are cut to this, which keeps `now + ttl` far from overflowing the clock.
constexpr std::chrono::seconds kMaxTtl = std::chrono::hours(24 * 365 * 10);

std::chrono::seconds boundedTtl(std::chrono::seconds ttl) {
    return std::clamp(ttl, std::chrono::seconds::zero(), kMaxTtl);
}

// Which optional parts an entry holds, one bit each, in the order they are packed.
enum Part : unsigned char {
    kRegisteredAt = 1 << 0,
    kExpiresAt = 1 << 1,
    kUpdatedAt = 1 << 2,
    kDeletionAt = 1 << 3,
    kRegistrar = 1 << 4,
    kHost = 1 << 5,
};

// Seven bits a byte, low bits first; signed numbers zigzagged so that small ones stay short.
void putNumber(std::string& out, std::uint64_t value) {
    while (value >= 0x80) {
        out += static_cast<char>((value & 0x7F) | 0x80);
        value >>= 7;
    }
    out += static_cast<char>(value);
}

void putSigned(std::string& out, std::int64_t value) {
    putNumber(out,
              (static_cast<std::uint64_t>(value) << 1) ^ static_cast<std::uint64_t>(value >> 63));
}

void putText(std::string& out, std::string_view text) {
    putNumber(out, text.size());
    out += text;
}

// Reads what the put functions wrote; entries are only ever packed by this file.
struct Reader {
    std::string_view packed;
    std::size_t at = 0;

    std::uint64_t number() {
        std::uint64_t value = 0;
        for (int shift = 0;; shift += 7) {
            const auto byte = static_cast<unsigned char>(packed[at++]);
            value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
            if (byte < 0x80) {
                return value;
            }
        }
    }
    std::int64_t signedNumber() {
        const std::uint64_t value = number();
        return static_cast<std::int64_t>(value >> 1) ^ -static_cast<std::int64_t>(value & 1);
    }
    std::string_view text() {
        const auto size = static_cast<std::size_t>(number());
        const std::string_view out = packed.substr(at, size);
        at += size;
        return out;
    }
    unsigned char byte() { return static_cast<unsigned char>(packed[at++]); }
};

std::string_view nameOf(std::string_view packed) {
    return Reader{packed}.text();
}

// The parts after the name: verdict, flags, checked-at, dates. Leaves the reader at the
// statuses.
struct Head {
    Verdict verdict;
    unsigned char parts;
    std::int64_t checkedAt;
    std::optional<std::int64_t> dates[4];
};

Head readHead(Reader& reader) {
    Head head{};
    reader.text();
    head.verdict = static_cast<Verdict>(reader.byte());
    head.parts = reader.byte();
    head.checkedAt = reader.signedNumber();
    for (int i = 0; i < 4; ++i) {
        if (head.parts & (1 << i)) {
            head.dates[i] = reader.signedNumber();
        }
    }
    return head;
}

}  // namespace

std::uint32_t AnswerCache::SharedStrings::acquire(std::string_view text) {
    if (const auto found = m_ids.find(text); found != m_ids.end()) {
        ++m_slots[found->second].users;
        return found->second;
    }
    std::uint32_t id = 0;
    if (!m_free.empty()) {
        id = m_free.back();
        m_free.pop_back();
    } else {
        id = static_cast<std::uint32_t>(m_slots.size());
        m_slots.emplace_back();
    }
    Slot& slot = m_slots[id];
    slot.text.assign(text);
    slot.users = 1;
    m_ids.emplace(slot.text, id);
    return id;
}

void AnswerCache::SharedStrings::release(std::uint32_t id) {
    Slot& slot = m_slots[id];
    if (--slot.users > 0) {
        return;
    }
    m_ids.erase(slot.text);
    slot.text = std::string();  // gives back the heap block of a long text
    m_free.push_back(id);
}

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

std::string AnswerCache::pack(std::string_view name, const Answer& answer) {
    const DomainDetails& details = answer.details;
    const std::optional<std::int64_t>* const dates[] = {&details.registeredAt, &details.expiresAt,
                                                        &details.updatedAt, &details.deletionAt};
    unsigned char parts = 0;
    for (int i = 0; i < 4; ++i) {
        parts |= *dates[i] ? (1 << i) : 0;
    }
    parts |= details.registrar.empty() ? 0 : kRegistrar;
    parts |= answer.host.empty() ? 0 : kHost;

    thread_local std::string out;
    out.clear();
    putText(out, name);
    out += static_cast<char>(answer.verdict);
    out += static_cast<char>(parts);
    putSigned(out, answer.checkedAt.time_since_epoch().count());
    for (const auto* date : dates) {
        if (*date) {
            putSigned(out, **date);
        }
    }
    putNumber(out, details.statuses.size());
    for (const std::string& status : details.statuses) {
        putNumber(out, m_shared.acquire(status));
    }
    if (parts & kRegistrar) {
        putNumber(out, m_shared.acquire(details.registrar));
    }
    if (parts & kHost) {
        putNumber(out, m_shared.acquire(answer.host));
    }
    putNumber(out, details.nameservers.size());
    for (const std::string& nameserver : details.nameservers) {
        putText(out, nameserver);
    }
    return std::string(out);  // a copy whose capacity is its size
}

AnswerCache::Answer AnswerCache::unpack(std::string_view packed) const {
    Reader reader{packed};
    const Head head = readHead(reader);
    Answer answer;
    answer.verdict = head.verdict;
    answer.checkedAt =
        std::chrono::system_clock::time_point(std::chrono::system_clock::duration(head.checkedAt));
    DomainDetails& details = answer.details;
    details.registeredAt = head.dates[0];
    details.expiresAt = head.dates[1];
    details.updatedAt = head.dates[2];
    details.deletionAt = head.dates[3];
    for (auto count = reader.number(); count > 0; --count) {
        details.statuses.emplace_back(m_shared.text(static_cast<std::uint32_t>(reader.number())));
    }
    if (head.parts & kRegistrar) {
        details.registrar = m_shared.text(static_cast<std::uint32_t>(reader.number()));
    }
    if (head.parts & kHost) {
        answer.host = m_shared.text(static_cast<std::uint32_t>(reader.number()));
    }
    for (auto count = reader.number(); count > 0; --count) {
        details.nameservers.emplace_back(reader.text());
    }
    return answer;
}

void AnswerCache::releaseShared(std::string_view packed) {
    Reader reader{packed};
    const Head head = readHead(reader);
    for (auto count = reader.number(); count > 0; --count) {
        m_shared.release(static_cast<std::uint32_t>(reader.number()));
    }
    if (head.parts & kRegistrar) {
        m_shared.release(static_cast<std::uint32_t>(reader.number()));
    }
    if (head.parts & kHost) {
        m_shared.release(static_cast<std::uint32_t>(reader.number()));
    }
}

void AnswerCache::erase(Entries::iterator entry) {
    m_index.erase(nameOf(entry->packed));
    releaseShared(entry->packed);
    m_entries.erase(entry);
}

AnswerCache::Entries::iterator AnswerCache::liveEntry(std::string_view name,
                                                      Clock::time_point now) {
    const auto found = m_index.find(name);
    if (found == m_index.end()) {
        return m_entries.end();
    }
    const Entries::iterator entry = found->second;
    if (now >= entry->expiry) {
        erase(entry);
        return m_entries.end();
    }
    m_entries.splice(m_entries.begin(), m_entries, entry);
    return entry;
}

std::optional<Verdict> AnswerCache::find(std::string_view name, Clock::time_point now) {
    const std::lock_guard lock(m_mutex);
    const Entries::iterator entry = liveEntry(name, now);
    if (entry == m_entries.end()) {
        return std::nullopt;
    }
    Reader reader{entry->packed};
    return readHead(reader).verdict;
}

void AnswerCache::store(std::string_view name, Verdict verdict, Clock::time_point now) {
    storeAnswer(name, Answer{verdict, {}, {}, std::chrono::system_clock::now()}, now);
}

std::optional<AnswerCache::Answer> AnswerCache::findAnswer(std::string_view name,
                                                           Clock::time_point now) {
    const std::lock_guard lock(m_mutex);
    const Entries::iterator entry = liveEntry(name, now);
    if (entry == m_entries.end()) {
        return std::nullopt;
    }
    return unpack(entry->packed);
}

void AnswerCache::storeAnswer(std::string_view name, const Answer& answer, Clock::time_point now,
                              Clock::time_point until) {
    const std::chrono::seconds ttl = ttlFor(answer.verdict);
    const Clock::time_point expiry = std::min(now + ttl, until);
    if (m_maxEntries == 0 || ttl == std::chrono::seconds::zero() || expiry <= now) {
        return;
    }
    const std::lock_guard lock(m_mutex);
    if (const auto found = m_index.find(name); found != m_index.end()) {
        erase(found->second);
    }
    while (m_entries.size() >= m_maxEntries) {
        erase(std::prev(m_entries.end()));
    }
    m_entries.push_front(Entry{pack(name, answer), expiry});
    m_index.emplace(nameOf(m_entries.front().packed), m_entries.begin());
}

std::size_t AnswerCache::size() const {
    const std::lock_guard lock(m_mutex);
    return m_entries.size();
}

std::size_t AnswerCache::sharedStrings() const {
    const std::lock_guard lock(m_mutex);
    return m_shared.size();
}

}  // namespace domainreg::registry
