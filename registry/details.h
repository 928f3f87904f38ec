#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace domainreg::registry {

// Bounds on what is kept of one reply's details; what lies beyond them is dropped, never the
// verdict.
inline constexpr std::size_t kMaxStatuses = 16;
inline constexpr std::size_t kMaxNameservers = 16;
inline constexpr std::size_t kMaxDetailText = 255;  // bytes of one status, registrar or name

// What a registry's reply says about a registered or reserved name beyond the verdict. Every
// field is absent unless the reply held it; nothing is guessed.
struct DomainDetails {
    // RDAP status values, lower case with blanks ("client transfer prohibited"); EPP values of
    // WHOIS replies mapped to the same spelling.
    std::vector<std::string> statuses;
    // Seconds since 1970-01-01 UTC.
    std::optional<std::int64_t> registeredAt;
    std::optional<std::int64_t> expiresAt;
    std::optional<std::int64_t> updatedAt;
    std::optional<std::int64_t> deletionAt;  // RDAP "deletion" event
    std::string registrar;
    std::vector<std::string> nameservers;  // lower case

    bool empty() const {
        return statuses.empty() && !registeredAt && !expiresAt && !updatedAt && !deletionAt &&
               registrar.empty() && nameservers.empty();
    }
    bool operator==(const DomainDetails&) const = default;
};

}  // namespace domainreg::registry
