#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "registry/answers/cache.h"

// The values the shared store holds, as text. Any client of the store can write a value that
// every instance reads, so decoding checks it as a registry's reply is checked and never
// throws.
namespace domainreg::registry {

// A registry's back-off is never stored for longer than its Retry-After may ask (an hour),
// plus the slack of clocks that differ between machines.
inline constexpr std::chrono::seconds kLongestStoredBackOff{3600 + 60};

// An answer as the store keeps it: what the local cache holds, and when it stops being good.
struct SharedAnswer {
    AnswerCache::Answer answer;
    std::chrono::system_clock::time_point expiresAt{};
};

// The versioned text of a stored answer, and back; nullopt for a value of another version or
// one that does not parse.
std::string encodeSharedAnswer(const SharedAnswer& answer);
std::optional<SharedAnswer> decodeSharedAnswer(std::string_view value);
// A stored value as an answer that may be used: nullopt also for one past its life.
std::optional<SharedAnswer> readableSharedAnswer(std::string_view value);
// The same for the end of a registry's back-off; nullopt also for one longer than a registry
// may ask.
std::string encodeBackOff(std::chrono::system_clock::time_point until);
std::optional<std::chrono::system_clock::time_point> decodeBackOff(std::string_view value);

}  // namespace domainreg::registry
