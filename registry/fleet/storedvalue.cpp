#include "registry/fleet/storedvalue.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "registry/protocol/details.h"
#include "registry/text/timestamps.h"

namespace domainreg::registry {

namespace {

using SystemClock = std::chrono::system_clock;
using std::chrono::duration_cast;
using std::chrono::milliseconds;
using Json = nlohmann::json;

constexpr int kValueVersion = 1;
// The longest value an instance writes is a few KiB; a longer one is passed over unread.
constexpr std::size_t kMaxSharedValue = 16 * 1024;

struct VerdictWord {
    Verdict verdict;
    std::string_view word;
};
constexpr VerdictWord kStoredVerdicts[] = {
    {Verdict::Registered, verdictName(Verdict::Registered)},
    {Verdict::Free, verdictName(Verdict::Free)},
    {Verdict::Reserved, verdictName(Verdict::Reserved)},
};

std::int64_t epochMillis(SystemClock::time_point t) {
    return duration_cast<milliseconds>(t.time_since_epoch()).count();
}

SystemClock::time_point fromEpochMillis(std::int64_t ms) {
    return SystemClock::time_point(duration_cast<SystemClock::duration>(milliseconds(ms)));
}

void putOptional(Json& out, const char* field, const std::optional<std::int64_t>& value) {
    if (value) {
        out[field] = *value;
    }
}

// A stored value parsed, when it is short enough to be an instance's and of this version;
// a discarded (null) value otherwise.
Json currentValue(std::string_view value) {
    if (value.size() > kMaxSharedValue) {
        return Json(nullptr);
    }
    Json in = Json::parse(value, nullptr, false);
    if (!in.is_object()) {
        return Json(nullptr);
    }
    const auto v = in.find("v");
    if (v == in.end() || !v->is_number_integer() || v->get<std::int64_t>() != kValueVersion) {
        return Json(nullptr);
    }
    return in;
}

// An integer from `least` to `most`; nullopt for any other value, a larger unsigned one
// included.
std::optional<std::int64_t> integerIn(const Json& value, std::int64_t least, std::int64_t most) {
    if (!value.is_number_integer() ||
        (value.is_number_unsigned() &&
         value.get<std::uint64_t>() > static_cast<std::uint64_t>(most))) {
        return std::nullopt;
    }
    const auto n = value.get<std::int64_t>();
    if (n < least || n > most) {
        return std::nullopt;
    }
    return n;
}

const std::string* stringMember(const Json& in, const char* key) {
    const auto found = in.find(key);
    return found != in.end() && found->is_string() ? &found->get_ref<const std::string&>()
                                                   : nullptr;
}

// An instant in milliseconds from 1970 to 2200, which the clock can hold (in nanoseconds it
// ends in 2262); nullopt otherwise.
std::optional<std::int64_t> millisMember(const Json& in, const char* key) {
    constexpr std::int64_t kLatestMillis = 7'258'118'400'000;  // 2200-01-01T00:00:00Z
    const auto found = in.find(key);
    return found == in.end() ? std::nullopt : integerIn(*found, 0, kLatestMillis);
}

// Short text with no control character, as a reply's detail would be kept.
bool isStoredText(const std::string& text) {
    DetailsCollector probe;
    probe.setRegistrar(text);
    const DomainDetails kept = probe.take();
    return text.empty() || kept.registrar == text;
}

// Stored details read back through the same collector a registry's reply goes through; any
// value it would not have kept as it stands (malformed, over a bound, not as written) fails
// the whole value.
std::optional<DomainDetails> storedDetails(const Json& d) {
    DetailsCollector collector;
    const auto strings = [&](const char* key, std::size_t bound, auto add) {
        const auto found = d.find(key);
        if (found == d.end()) {
            return true;
        }
        if (!found->is_array() || found->size() > bound) {
            return false;
        }
        for (const Json& item : *found) {
            if (!item.is_string()) {
                return false;
            }
            add(item.get_ref<const std::string&>());
        }
        return true;
    };
    if (!strings("statuses", kMaxStatuses, [&](const std::string& s) { collector.addStatus(s); }) ||
        !strings("nameservers", kMaxNameservers,
                 [&](const std::string& s) { collector.addNameserver(s); })) {
        return std::nullopt;
    }
    if (const auto found = d.find("registrar"); found != d.end()) {
        if (!found->is_string()) {
            return std::nullopt;
        }
        collector.setRegistrar(found->get_ref<const std::string&>());
    }
    constexpr struct {
        const char* key;
        DetailsCollector::Date which;
    } kDates[] = {
        {"registeredAt", DetailsCollector::Date::Registered},
        {"expiresAt", DetailsCollector::Date::Expires},
        {"updatedAt", DetailsCollector::Date::Updated},
        {"deletionAt", DetailsCollector::Date::Deletion},
    };
    for (const auto& date : kDates) {
        const auto found = d.find(date.key);
        if (found == d.end()) {
            continue;
        }
        const auto at = integerIn(*found, kEarliestTimestamp, kLatestTimestamp);
        if (!at) {
            return std::nullopt;
        }
        collector.setDate(date.which, *at);
    }
    if (collector.malformed()) {
        return std::nullopt;
    }
    DomainDetails details = collector.take();
    // What the collector changed (a repeat dropped, a status respelt, a blank trimmed) was not
    // written by an instance.
    const auto sameList = [&](const char* key, const std::vector<std::string>& kept) {
        const auto found = d.find(key);
        return found == d.end() ? kept.empty() : *found == Json(kept);
    };
    const auto registrar = d.find("registrar");
    if (!sameList("statuses", details.statuses) || !sameList("nameservers", details.nameservers) ||
        (registrar != d.end() && *registrar != details.registrar)) {
        return std::nullopt;
    }
    return details;
}
}  // namespace

std::string encodeSharedAnswer(const SharedAnswer& stored) {
    const AnswerCache::Answer& answer = stored.answer;
    const DomainDetails& details = answer.details;
    Json d = Json::object();
    if (!details.statuses.empty()) {
        d["statuses"] = details.statuses;
    }
    putOptional(d, "registeredAt", details.registeredAt);
    putOptional(d, "expiresAt", details.expiresAt);
    putOptional(d, "updatedAt", details.updatedAt);
    putOptional(d, "deletionAt", details.deletionAt);
    if (!details.registrar.empty()) {
        d["registrar"] = details.registrar;
    }
    if (!details.nameservers.empty()) {
        d["nameservers"] = details.nameservers;
    }
    Json out = {
        {"v", kValueVersion},
        {"verdict", verdictName(answer.verdict)},
        {"host", answer.host},
        {"checkedAt", epochMillis(answer.checkedAt)},
        {"expiresAt", epochMillis(stored.expiresAt)},
        {"details", std::move(d)},
    };
    return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<SharedAnswer> decodeSharedAnswer(std::string_view value) {
    // Nothing here may throw: a value any client of the store can write is read by every
    // instance, so it is checked as a registry's reply is and passed over when it fails.
    const Json in = currentValue(value);
    if (in.is_null()) {
        return std::nullopt;
    }
    const std::string* word = stringMember(in, "verdict");
    const std::string* host = stringMember(in, "host");
    const auto checkedAt = millisMember(in, "checkedAt");
    const auto expiresAt = millisMember(in, "expiresAt");
    const auto d = in.find("details");
    if (word == nullptr || host == nullptr || !isStoredText(*host) || !checkedAt || !expiresAt ||
        d == in.end() || !d->is_object()) {
        return std::nullopt;
    }
    const auto found = std::find_if(std::begin(kStoredVerdicts), std::end(kStoredVerdicts),
                                    [&](const VerdictWord& w) { return w.word == *word; });
    if (found == std::end(kStoredVerdicts)) {
        return std::nullopt;
    }
    auto details = storedDetails(*d);
    if (!details) {
        return std::nullopt;
    }
    SharedAnswer stored;
    stored.answer.verdict = found->verdict;
    stored.answer.host = *host;
    stored.answer.checkedAt = fromEpochMillis(*checkedAt);
    stored.answer.details = std::move(*details);
    stored.expiresAt = fromEpochMillis(*expiresAt);
    return stored;
}

std::optional<SharedAnswer> readableSharedAnswer(std::string_view value) {
    auto found = decodeSharedAnswer(value);
    if (found && found->expiresAt > SystemClock::now()) {
        return found;
    }
    return std::nullopt;
}

std::string encodeBackOff(SystemClock::time_point until) {
    return Json{{"v", kValueVersion}, {"until", epochMillis(until)}}.dump();
}

std::optional<SystemClock::time_point> decodeBackOff(std::string_view value) {
    const Json in = currentValue(value);
    if (in.is_null()) {
        return std::nullopt;
    }
    const auto until = millisMember(in, "until");
    // No instance stores a back-off longer than a registry may ask for; one that says more
    // was not written by one and is passed over.
    if (!until || fromEpochMillis(*until) > SystemClock::now() + kLongestStoredBackOff) {
        return std::nullopt;
    }
    return fromEpochMillis(*until);
}

}  // namespace domainreg::registry
