/*
 * Reads a WHOIS reply line by line, and each line counts as one thing at most: the no-match
 * sentence, a domain name, a reserved phrase or a detail. The first three set flags, while details
 * gather in a DetailsCollector before the verdict is known. Only when the loop ends are the flags
 * weighed, so the order of lines in the reply does not matter to the verdict.
 */
#include "registry/whois.h"

#include <algorithm>

#include "registry/asciitext.h"
#include "registry/names.h"
#include "registry/timestamps.h"

namespace domainreg::registry {

namespace {

constexpr std::string_view kNoMatch = "No matching record.";
constexpr std::string_view kDomainNameKey = "Domain Name:";
constexpr std::int64_t kBeijingOffset = 8 * 3600;

enum class Field { Status, Registered, Expires, Registrar, Nameserver };

struct DetailKey {
    std::string_view key;
    Field field;
};

constexpr DetailKey kDetailKeys[] = {
    {"Domain Status:", Field::Status},    {"Registration Time:", Field::Registered},
    {"Expiration Time:", Field::Expires}, {"Sponsoring Registrar:", Field::Registrar},
    {"Name Server:", Field::Nameserver},
};

// Control bytes other than TAB, CR and LF, or DEL: not a text reply.
bool isBinary(std::string_view reply) {
    return std::any_of(reply.begin(), reply.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && c != '\t' && c != '\r' && c != '\n') || byte == 0x7F;
    });
}

// Whether a "Domain Name:" value names `name`. Some servers write the U-label form.
bool namesName(std::string_view value, std::string_view name) {
    if (equalsIgnoringAsciiCase(value, name)) {
        return true;
    }
    // An ASCII value that failed the comparison above is another name. Only a value with other
    // bytes is worth normalizing, and the result is compared exactly, so `name` must already be in
    // normalized form.
    const bool ascii = std::all_of(value.begin(), value.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
        return false;
    }
    const auto normalized = normalizeName(value);
    return normalized && *normalized == name;
}

bool holdsReservedPhrase(std::string_view line) {
    return std::any_of(
        std::begin(kReservedPhrases), std::end(kReservedPhrases),
        [line](std::string_view phrase) { return containsIgnoringAsciiCase(line, phrase); });
}

// A key with nothing after it is skipped, so an empty value never reaches the collector.
void readDetail(Field field, std::string_view value, DetailsCollector& details) {
    if (value.empty()) {
        return;
    }
    switch (field) {
        case Field::Status:
            // The EPP value is the first word; some servers add a link after it.
            details.addEppStatus(value.substr(0, value.find_first_of(" \t")));
            break;
        case Field::Registered:
        case Field::Expires:
            // The reader's result is handed on even when it is nullopt, so the collector also
            // learns of a date that could not be read. "2003-03-10 19:05:39" is stored as 11:05:39
            // UTC.
            details.setDate(field == Field::Registered ? DetailsCollector::Date::Registered
                                                       : DetailsCollector::Date::Expires,
                            parseLocalDateTime(value, kBeijingOffset));
            break;
        case Field::Registrar:
            details.setRegistrar(value);
            break;
        case Field::Nameserver:
            details.addNameserver(value);
            break;
    }
}

}  // namespace

Classification classifyWhois(std::string_view reply, std::string_view name) {
    if (reply.empty() || name.empty() || isBinary(reply)) {
        return {};
    }
    bool free = false;
    bool registered = false;
    bool reserved = false;
    DetailsCollector details;
    for (std::size_t start = 0; start < reply.size();) {
        const std::string_view line = trimBlanks(takeLine(reply, start));
        if (line == kNoMatch) {
            free = true;
        } else if (startsWithIgnoringAsciiCase(line, kDomainNameKey)) {
            // A line naming some other domain leaves the flag as it was, and it cannot undo an
            // earlier match.
            registered =
                registered || namesName(trimBlanks(line.substr(kDomainNameKey.size())), name);
        } else if (holdsReservedPhrase(line)) {
            // This test comes before the detail keys, so a status line that holds a reserved
            // phrase sets the flag and is not read as a detail.
            reserved = true;
        } else {
            for (const DetailKey& entry : kDetailKeys) {
                if (startsWithIgnoringAsciiCase(line, entry.key)) {
                    readDetail(entry.field, trimBlanks(line.substr(entry.key.size())), details);
                    break;
                }
            }
        }
    }
    // The flags add up as 0 or 1 each, so only a sum of exactly one passes. A repeated sentence
    // still counts once, but "No matching record." beside a matching domain name makes 2 and gives
    // no verdict.
    if (free + registered + reserved != 1) {
        return {};  // neither, or a reply that contradicts itself
    }
    // Details picked up along the way are dropped, since a free name has none to report.
    if (free) {
        return {Verdict::Free, {}};
    }
    return {registered ? Verdict::Registered : Verdict::Reserved, details.take()};
}

}  // namespace domainreg::registry
