#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace domainreg::registry {

// Instants are whole seconds since 1970-01-01T00:00:00Z. Those the readers below give lie in the
// years 0001 to 9999, which is what RFC 3339 can write.
inline constexpr std::int64_t kEarliestTimestamp = -62135596800;  // 0001-01-01T00:00:00Z
inline constexpr std::int64_t kLatestTimestamp = 253402300799;    // 9999-12-31T23:59:59Z

// "2026-12-15T09:38:48Z": the instant in UTC, RFC 3339; empty outside the years 0001 to 9999.
std::string rfc3339(std::int64_t secondsUtc);

// An RFC 3339 date-time ("2019-08-14T07:01:38.123+02:00", a fraction and a lower-case "t" or
// "z" allowed) as UTC seconds; the fraction is dropped. Nullopt for anything else, a time
// without its offset included, or an instant outside the years 0001 to 9999.
std::optional<std::int64_t> parseRfc3339(std::string_view text);

// "2003-03-10 19:05:39", a local time without a zone, read at `offsetSeconds` east of UTC.
std::optional<std::int64_t> parseLocalDateTime(std::string_view text, std::int64_t offsetSeconds);

}  // namespace domainreg::registry
