#include "registry/text/timestamps.h"

#include <cstdio>

namespace domainreg::registry {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's days_from_civil).
constexpr std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yearOfEra = static_cast<unsigned>(year - era * 400);
    const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

struct Civil {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

constexpr Civil civilFromDays(std::int64_t days) {
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
    const unsigned yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned shifted = (5 * dayOfYear + 2) / 153;
    const unsigned day = dayOfYear - (153 * shifted + 2) / 5 + 1;
    const unsigned month = shifted < 10 ? shifted + 3 : shifted - 9;
    return {static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

static_assert(daysFromCivil(1970, 1, 1) == 0);
static_assert(daysFromCivil(1, 1, 1) * kSecondsPerDay == kEarliestTimestamp);
static_assert(daysFromCivil(10000, 1, 1) * kSecondsPerDay - 1 == kLatestTimestamp);

constexpr bool isLeapYear(std::int64_t year) {
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

constexpr unsigned daysInMonth(std::int64_t year, unsigned month) {
    constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

// Reads exactly `count` digits at `at` and moves past them.
bool digits(std::string_view text, std::size_t& at, std::size_t count, unsigned& value) {
    if (at > text.size() || text.size() - at < count) {
        return false;
    }
    value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[at + i];
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    at += count;
    return true;
}

bool literal(std::string_view text, std::size_t& at, char c) {
    if (at >= text.size() || text[at] != c) {
        return false;
    }
    ++at;
    return true;
}

// "YYYY-MM-DD" `separator` "HH:MM:SS" from the start of `text` as seconds since 1970 on the
// local clock; `at` is left after the seconds. A leap second (:60) counts as the next one.
std::optional<std::int64_t> dateAndTime(std::string_view text, std::size_t& at,
                                        bool (*isSeparator)(char)) {
    unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    at = 0;
    if (!digits(text, at, 4, year) || !literal(text, at, '-') || !digits(text, at, 2, month) ||
        !literal(text, at, '-') || !digits(text, at, 2, day) || at >= text.size() ||
        !isSeparator(text[at++]) || !digits(text, at, 2, hour) || !literal(text, at, ':') ||
        !digits(text, at, 2, minute) || !literal(text, at, ':') || !digits(text, at, 2, second)) {
        return std::nullopt;
    }
    if (year == 0 || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) ||
        hour > 23 || minute > 59 || second > 60) {
        return std::nullopt;
    }
    return daysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
}

std::optional<std::int64_t> inRange(std::int64_t seconds) {
    if (seconds < kEarliestTimestamp || seconds > kLatestTimestamp) {
        return std::nullopt;
    }
    return seconds;
}

}  // namespace

std::string rfc3339(std::int64_t secondsUtc) {
    if (secondsUtc < kEarliestTimestamp || secondsUtc > kLatestTimestamp) {
        return {};
    }
    std::int64_t days = secondsUtc / kSecondsPerDay;
    std::int64_t rest = secondsUtc % kSecondsPerDay;
    if (rest < 0) {
        rest += kSecondsPerDay;
        --days;
    }
    const Civil date = civilFromDays(days);
    char text[32];
    std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ",
                  static_cast<long long>(date.year), date.month, date.day,
                  static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60),
                  static_cast<long long>(rest % 60));
    return text;
}

std::optional<std::int64_t> parseRfc3339(std::string_view text) {
    std::size_t at = 0;
    const auto local = dateAndTime(text, at, [](char c) { return c == 'T' || c == 't'; });
    if (!local) {
        return std::nullopt;
    }
    if (at < text.size() && text[at] == '.') {
        const std::size_t first = ++at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            ++at;
        }
        if (at == first) {
            return std::nullopt;
        }
    }
    if (at + 1 == text.size() && (text[at] == 'Z' || text[at] == 'z')) {
        return inRange(*local);
    }
    if (at >= text.size() || (text[at] != '+' && text[at] != '-')) {
        return std::nullopt;
    }
    const std::int64_t sign = text[at++] == '+' ? 1 : -1;
    unsigned hours = 0, minutes = 0;
    if (!digits(text, at, 2, hours) || !literal(text, at, ':') || !digits(text, at, 2, minutes) ||
        at != text.size() || hours > 23 || minutes > 59) {
        return std::nullopt;
    }
    return inRange(*local - sign * (hours * 3600 + minutes * 60));
}

std::optional<std::int64_t> parseLocalDateTime(std::string_view text, std::int64_t offsetSeconds) {
    std::size_t at = 0;
    const auto local = dateAndTime(text, at, [](char c) { return c == ' '; });
    if (!local || at != text.size()) {
        return std::nullopt;
    }
    return inRange(*local - offsetSeconds);
}

}  // namespace domainreg::registry
