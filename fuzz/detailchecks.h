/*
 * Checks a set of domain details by themselves, without the reply they came from.
 * requireBoundedDetails limits the two lists, then sends statuses, nameservers and a non-empty
 * registrar through requireText and the four dates through requireDate. Empty lists, an empty
 * registrar and unset dates pass. Statuses and nameservers must already be lower-case, while the
 * registrar keeps its case.
 */
#pragma once

// Properties every detail a classifier gives must have, whatever the reply.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/require.h"
#include "registry/details.h"
#include "registry/timestamps.h"

// Changes only A to Z, so UTF-8 bytes from 0x80 up survive and the locale plays no part.
inline std::string asciiLowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

inline void requireText(const std::string& text) {
    require(!text.empty() && text.size() <= domainreg::registry::kMaxDetailText);
    for (const char c : text) {
        // Without the cast, a UTF-8 byte such as 0xC3 is negative where char is signed and would
        // fail the lower bound.
        require(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
    }
}

// A date in the years RFC 3339 can write, written as "YYYY-MM-DDTHH:MM:SSZ" and read back.
inline void requireDate(const std::optional<std::int64_t>& date) {
    using namespace domainreg::registry;
    if (!date) {
        return;
    }
    require(*date >= kEarliestTimestamp && *date <= kLatestTimestamp);
    const std::string text = rfc3339(*date);
    constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
    require(text.size() == kShape.size());
    for (std::size_t i = 0; i < kShape.size(); ++i) {
        require(kShape[i] == 'd' ? text[i] >= '0' && text[i] <= '9' : text[i] == kShape[i]);
    }
    // Catches text of the right shape that names another moment.
    require(parseRfc3339(text) == date);
}

// Bounds, text and dates; the caller checks where each value came from.
inline void requireBoundedDetails(const domainreg::registry::DomainDetails& details) {
    using namespace domainreg::registry;
    require(details.statuses.size() <= kMaxStatuses);
    require(details.nameservers.size() <= kMaxNameservers);
    for (const std::string& status : details.statuses) {
        requireText(status);
        require(asciiLowered(status) == status);
    }
    for (const std::string& name : details.nameservers) {
        requireText(name);
        require(asciiLowered(name) == name && !name.ends_with('.'));
    }
    if (!details.registrar.empty()) {
        requireText(details.registrar);
    }
    requireDate(details.registeredAt);
    requireDate(details.expiresAt);
    requireDate(details.updatedAt);
    requireDate(details.deletionAt);
}
