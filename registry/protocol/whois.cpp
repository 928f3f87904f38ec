#include "registry/protocol/whois.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <vector>

#include "core/asciitext.h"
#include "registry/text/names.h"
#include "registry/text/timestamps.h"

namespace domainreg::registry {

namespace {

constexpr std::int64_t kDay = 86400;

// Control bytes other than TAB, CR and LF, or DEL: not a text reply.
bool isBinary(std::string_view reply) {
    return std::any_of(reply.begin(), reply.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && c != '\t' && c != '\r' && c != '\n') || byte == 0x7F;
    });
}

// `text` in UTF-8; nullopt when it is not well-formed in `charset`.
std::optional<std::string> toUtf8(std::string_view text, std::string_view charset) {
    const iconv_t converter = iconv_open("UTF-8", std::string(charset).c_str());
    if (converter == reinterpret_cast<iconv_t>(-1)) {
        return std::nullopt;
    }
    std::string out;
    std::array<char, 4096> buffer;
    char* in = const_cast<char*>(text.data());
    std::size_t inLeft = text.size();
    bool ok = true;
    // A last call with no input ends a stateful encoding's shift state.
    for (bool flushing = false; ok;) {
        char* to = buffer.data();
        std::size_t toLeft = buffer.size();
        const std::size_t done = flushing ? iconv(converter, nullptr, nullptr, &to, &toLeft)
                                          : iconv(converter, &in, &inLeft, &to, &toLeft);
        out.append(buffer.data(), buffer.size() - toLeft);
        if (done == static_cast<std::size_t>(-1) && errno != E2BIG) {
            ok = false;
        } else if (done != static_cast<std::size_t>(-1)) {
            if (flushing) {
                break;
            }
            flushing = inLeft == 0;
        }
    }
    iconv_close(converter);
    return ok ? std::optional<std::string>(std::move(out)) : std::nullopt;
}

// Calls `each` with every '|'-separated item of `list`; stops when it returns true.
template <typename Each>
bool anyItem(std::string_view list, Each each) {
    for (std::size_t start = 0; start < list.size();) {
        std::size_t end = list.find('|', start);
        if (end == std::string_view::npos) {
            end = list.size();
        }
        if (end > start && each(list.substr(start, end - start))) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

// `line` with each run of blanks written as one space, as phrases are.
std::string singleSpaced(std::string_view line) {
    std::string out;
    for (const char c : line) {
        const bool blank = c == ' ' || c == '\t';
        if (!blank || (!out.empty() && out.back() != ' ')) {
            out += blank ? ' ' : c;
        }
    }
    return out;
}

// Whether `text` (single-spaced) holds one of `phrases` (see WhoisProfile); "%s" stands for
// `name`.
bool holdsPhrase(std::string_view line, std::string_view phrases, std::string_view name) {
    return anyItem(phrases, [&](std::string_view item) {
        const char mode = item.front() == '=' || item.front() == '^' ? item.front() : 0;
        std::string phrase(mode ? item.substr(1) : item);
        if (const std::size_t at = phrase.find("%s"); at != std::string::npos) {
            phrase.replace(at, 2, name);
        }
        if (mode == '=') {
            return equalsIgnoringAsciiCase(line, phrase);
        }
        if (mode == '^') {
            return startsWithIgnoringAsciiCase(line, phrase);
        }
        return containsIgnoringAsciiCase(line, phrase);
    });
}

bool isKey(std::string_view key, std::string_view keys) {
    return !key.empty() && anyItem(keys, [key](std::string_view item) {
        return equalsIgnoringAsciiCase(key, item);
    });
}

// A line's key and value: "[Key]  value", "Key....: value" (blanks and dots before the
// colon dropped), or a line without a colon as a key without a value.
struct KeyValue {
    std::string_view key;
    std::string_view value;
};

KeyValue splitKey(std::string_view line) {
    std::size_t end = std::string_view::npos;
    std::size_t valueAt = 0;
    if (line.starts_with('[')) {
        end = line.find(']');
        if (end != std::string_view::npos) {
            valueAt = ++end;
        }
    } else {
        end = line.find(':');
        valueAt = end + 1;
    }
    if (end == std::string_view::npos) {
        return {line, {}};
    }
    std::string_view key = line.substr(0, end);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t' || key.back() == '.')) {
        key.remove_suffix(1);
    }
    return {key, trimBlanks(line.substr(valueAt))};
}

// Whether a name key's value names `name`. Some servers write the U-label form.
bool namesName(std::string_view value, std::string_view name) {
    if (equalsIgnoringAsciiCase(value, name)) {
        return true;
    }
    if (isAscii(value)) {
        return false;
    }
    const auto normalized = normalizeName(value);
    return normalized && *normalized == name;
}

std::string_view firstWord(std::string_view value) {
    return value.substr(0, value.find_first_of(" \t"));
}

// --- Dates ---------------------------------------------------------------------------------

constexpr std::string_view kMonths[] = {"january",   "february", "march",    "april",
                                        "may",       "june",     "july",     "august",
                                        "september", "october",  "november", "december"};

bool readDigits(std::string_view text, std::size_t& at, std::size_t least, std::size_t most,
                int& value) {
    std::size_t count = 0;
    value = 0;
    while (count < most && at < text.size() && text[at] >= '0' && text[at] <= '9') {
        value = value * 10 + (text[at++] - '0');
        ++count;
    }
    return count >= least;
}

bool readMonthName(std::string_view text, std::size_t& at, bool full, int& month) {
    for (int m = 0; m < 12; ++m) {
        const std::string_view name = full ? kMonths[m] : kMonths[m].substr(0, 3);
        if (startsWithIgnoringAsciiCase(text.substr(at), name)) {
            at += name.size();
            month = m + 1;
            return true;
        }
    }
    return false;
}

struct LocalDate {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    std::optional<int> offsetMinutes;  // a zone written in the value
};

// Reads `text` by one pattern of WhoisProfile::dateFormats.
std::optional<LocalDate> readPattern(std::string_view text, std::string_view pattern) {
    LocalDate date;
    std::size_t at = 0;
    for (std::size_t p = 0; p < pattern.size();) {
        const std::string_view rest = pattern.substr(p);
        bool ok = true;
        if (rest.starts_with("YYYY")) {
            ok = readDigits(text, at, 4, 4, date.year), p += 4;
        } else if (rest.starts_with("Month") || rest.starts_with("Mon")) {
            const bool full = rest.starts_with("Month");
            ok = readMonthName(text, at, full, date.month), p += full ? 5 : 3;
        } else if (rest.starts_with("MM") || rest.starts_with("DD") || rest.starts_with("hh") ||
                   rest.starts_with("mm") || rest.starts_with("ss")) {
            int* const slot = rest[0] == 'M'   ? &date.month
                              : rest[0] == 'D' ? &date.day
                              : rest[0] == 'h' ? &date.hour
                              : rest[0] == 'm' ? &date.minute
                                               : &date.second;
            ok = readDigits(text, at, 2, 2, *slot), p += 2;
        } else if (rest[0] == 'M' || rest[0] == 'D' || rest[0] == 'H') {
            int* const slot = rest[0] == 'M'   ? &date.month
                              : rest[0] == 'D' ? &date.day
                                               : &date.hour;
            ok = readDigits(text, at, 1, 2, *slot), p += 1;
        } else if (rest.starts_with("Www")) {
            ok = text.size() - std::min(at, text.size()) >= 3 &&
                 std::all_of(text.begin() + at, text.begin() + at + 3,
                             [](char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; });
            at += 3, p += 3;
        } else if (rest.starts_with("zz")) {
            p += 2;
            const char sign = at < text.size() ? text[at++] : 0;
            int hours = 0, minutes = 0;
            ok = (sign == '+' || sign == '-') && readDigits(text, at, 2, 2, hours);
            if (ok && at < text.size()) {
                at += text[at] == ':' ? 1 : 0;
                ok = readDigits(text, at, 2, 2, minutes) && minutes < 60;
            }
            date.offsetMinutes = (sign == '-' ? -1 : 1) * (hours * 60 + minutes);
        } else if (rest[0] == '*') {
            at = text.size(), p += 1;
        } else {
            ok = at < text.size() && asciiLower(text[at]) == asciiLower(rest[0]);
            ++at, ++p;
        }
        if (!ok) {
            return std::nullopt;
        }
    }
    if (at != text.size()) {
        return std::nullopt;
    }
    return date;
}

// Seconds of a local date-time read as UTC; nullopt for one that does not exist.
std::optional<std::int64_t> asUtc(const LocalDate& d) {
    char text[32];
    if (d.year < 1 || d.year > 9999 || d.month < 1 || d.month > 12 || d.day < 1 || d.day > 31 ||
        d.hour > 23 || d.minute > 59 || d.second > 60) {
        return std::nullopt;
    }
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", d.year, d.month, d.day,
                  d.hour, d.minute, d.second);
    return parseLocalDateTime(text, 0);
}

// 01:00 UTC on the last Sunday of `month` (March or October): when EU summer time changes.
std::int64_t euChange(int year, int month) {
    const std::int64_t last = *asUtc({year, month, 31, 1, 0, 0, {}});
    const std::int64_t days = last / kDay - (last < 0 && last % kDay != 0 ? 1 : 0);
    const std::int64_t weekday = ((days + 4) % 7 + 7) % 7;  // 1970-01-01 was a Thursday
    return last - weekday * kDay;
}

std::optional<std::int64_t> readDate(std::string_view value, const WhoisProfile& profile) {
    std::optional<std::int64_t> read;
    anyItem(profile.dateFormats, [&](std::string_view format) {
        if (format == "rfc3339") {
            read = parseRfc3339(value);
            return read.has_value();
        }
        const auto local = readPattern(value, format);
        const auto seconds = local ? asUtc(*local) : std::nullopt;
        if (!seconds) {
            return false;
        }
        std::int64_t offset = local->offsetMinutes.value_or(profile.zone.offsetMinutes) * 60;
        std::int64_t utc = *seconds - offset;
        if (!local->offsetMinutes && profile.zone.euSummerTime && utc >= euChange(local->year, 3) &&
            utc < euChange(local->year, 10)) {
            utc -= 3600;
        }
        read = utc >= kEarliestTimestamp && utc <= kLatestTimestamp ? std::optional(utc)
                                                                    : std::nullopt;
        return read.has_value();
    });
    return read;
}

// --- Reading -------------------------------------------------------------------------------

enum class Field { Registrar, Created, Expires, Updated, Count };

struct Reader {
    const WhoisProfile& profile;
    std::string_view name;
    std::vector<std::string_view> lines;  // trimmed, item letters removed
    DetailsCollector details;
    std::array<bool, static_cast<std::size_t>(Field::Count)> seen{};

    // The value of line `i`'s key: on the line, or on the next line that is not blank.
    std::string_view valueOf(std::size_t i, std::string_view value) const {
        if (!value.empty() || !profile.valueOnNextLine) {
            return value;
        }
        for (std::size_t k = i + 1; k < lines.size(); ++k) {
            if (!lines[k].empty()) {
                return lines[k];
            }
        }
        return {};
    }

    // Whether the profile keeps this value: with firstValueOnly, only a field's first one.
    bool take(Field field) {
        bool& once = seen[static_cast<std::size_t>(field)];
        if (once && profile.firstValueOnly) {
            return false;
        }
        once = true;
        return true;
    }

    void date(Field field, DetailsCollector::Date which, std::string_view value) {
        if (!value.empty() && take(field)) {
            details.setDate(which, readDate(value, profile));
        }
    }

    void statuses(std::string_view value) {
        // The EPP values are the first word, some servers list several with commas.
        std::string_view word = firstWord(value);
        for (std::size_t start = 0; start < word.size();) {
            std::size_t end = word.find(',', start);
            if (end == std::string_view::npos) {
                end = word.size();
            }
            details.addEppStatus(word.substr(start, end - start));
            start = end + 1;
        }
    }

    // Name servers one per line after a block's key (and any blank lines), until a blank line;
    // at most kBlockLines lines, so that a reply of block keys alone stays linear.
    void nameServerBlock(std::size_t i) {
        static constexpr std::size_t kBlockLines = 4 * kMaxNameservers;
        std::size_t k = i + 1;
        while (k < lines.size() && lines[k].empty()) {
            ++k;
        }
        const std::size_t end = std::min(lines.size(), k + kBlockLines);
        for (; k < end && !lines[k].empty(); ++k) {
            const std::string_view host = firstWord(lines[k]);
            if (host.find('.') != std::string_view::npos) {
                details.addNameserver(host);
            }
        }
    }

    void detail(std::size_t i, const KeyValue& kv) {
        const std::string_view value = valueOf(i, kv.value);
        if (isKey(kv.key, profile.statusKeys)) {
            statuses(value);
        } else if (isKey(kv.key, profile.registrarKeys)) {
            if (!value.empty() && take(Field::Registrar)) {
                details.setRegistrar(value);
            }
        } else if (isKey(kv.key, profile.nameServerKeys)) {
            if (!value.empty()) {
                details.addNameserver(firstWord(value));
            }
        } else if (kv.value.empty() && isKey(kv.key, profile.nameServerBlocks)) {
            nameServerBlock(i);
        } else if (isKey(kv.key, profile.createdKeys)) {
            date(Field::Created, DetailsCollector::Date::Registered, value);
        } else if (isKey(kv.key, profile.expiresKeys)) {
            date(Field::Expires, DetailsCollector::Date::Expires, value);
        } else if (isKey(kv.key, profile.updatedKeys)) {
            date(Field::Updated, DetailsCollector::Date::Updated, value);
        }
    }
};

// Without "a. " in front, where the profile's lines carry item letters.
std::string_view withoutItemLetter(std::string_view line) {
    if (line.size() >= 3 && line[0] >= 'a' && line[0] <= 'z' && line[1] == '.' &&
        (line[2] == ' ' || line[2] == '\t')) {
        return trimBlanks(line.substr(3));
    }
    return line;
}

std::string serverText(std::string_view server) {
    return server.empty() ? std::string("the WHOIS server") : std::string(server);
}

WhoisReading unknown(std::string reason) {
    WhoisReading reading;
    reading.reason = std::move(reason);
    return reading;
}

}  // namespace

WhoisReading readWhois(std::string_view reply, std::string_view name, const WhoisProfile& profile,
                       std::string_view server) {
    const std::string who = serverText(server);
    if (reply.empty() || name.empty()) {
        return unknown("empty reply from " + who);
    }
    std::optional<std::string> converted;
    if (!equalsIgnoringAsciiCase(profile.charset, "UTF-8")) {
        converted = toUtf8(reply, profile.charset);
        if (!converted) {
            return unknown("reply from " + who + " is not " + std::string(profile.charset));
        }
        reply = *converted;
    }
    if (isBinary(reply)) {
        return unknown("reply from " + who + " holds control bytes");
    }

    Reader reader{profile, name, {}, {}, {}};
    for (std::size_t start = 0; start < reply.size();) {
        std::string_view line = trimBlanks(takeLine(reply, start));
        reader.lines.push_back(profile.itemLetters ? withoutItemLetter(line) : line);
    }
    bool free = false;
    bool registered = false;
    bool reserved = false;
    bool limited = false;
    int nonBlank = 0;
    for (std::size_t i = 0; i < reader.lines.size(); ++i) {
        const std::string_view line = reader.lines[i];
        if (line.empty()) {
            continue;
        }
        const std::string spaced = singleSpaced(line);
        if (nonBlank++ < profile.rateLimitHead && holdsPhrase(spaced, profile.rateLimited, name)) {
            limited = true;
        }
        if (holdsPhrase(spaced, profile.notFound, name)) {
            free = true;
            continue;
        }
        if (holdsPhrase(spaced, profile.reserved, name)) {
            reserved = true;
            continue;
        }
        const KeyValue kv = splitKey(line);
        if (isKey(kv.key, profile.nameKeys)) {
            registered = registered || namesName(reader.valueOf(i, kv.value), name);
        } else {
            reader.detail(i, kv);
        }
    }
    if (limited && !free && !registered && !reserved) {
        WhoisReading reading = unknown("rate limited by " + who);
        reading.rateLimited = true;
        return reading;
    }
    if (profile.markerWithName && (free || reserved)) {
        registered = false;
    }
    const int markers = int(free) + int(registered) + int(reserved);
    if (markers == 0) {
        return unknown("no answer found in the reply from " + who + " (" +
                       std::string(profile.registry) + " format)");
    }
    if (markers > 1) {
        return unknown("the reply from " + who + " contradicts itself");
    }
    WhoisReading reading;
    if (free) {
        reading.classification.verdict = Verdict::Free;
        return reading;
    }
    reading.classification = {registered ? Verdict::Registered : Verdict::Reserved,
                              reader.details.take()};
    return reading;
}

Classification classifyWhois(std::string_view reply, std::string_view name) {
    return readWhois(reply, name, whoisProfileFor(name)).classification;
}

}  // namespace domainreg::registry
