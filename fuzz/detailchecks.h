#pragma once

// Properties every detail a classifier gives must have, whatever the reply.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/require.h"
#include "registry/protocol/details.h"
#include "registry/text/timestamps.h"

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

// No C0 or C1 control, DEL, bidirectional control, line or paragraph separator or zero-width
// character: nothing that hides or reorders text where it is shown.
inline void requireText(const std::string& text) {
    require(!text.empty() && text.size() <= domainreg::registry::kMaxDetailText);
    for (const char c : text) {
        require(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
    }
    constexpr std::string_view kHidden[] = {
        "\xC2\x80",     "\xC2\x81",     "\xC2\x82",     "\xC2\x83",     "\xC2\x84",
        "\xC2\x85",     "\xC2\x86",     "\xC2\x87",     "\xC2\x88",     "\xC2\x89",
        "\xC2\x8A",     "\xC2\x8B",     "\xC2\x8C",     "\xC2\x8D",     "\xC2\x8E",
        "\xC2\x8F",     "\xC2\x90",     "\xC2\x91",     "\xC2\x92",     "\xC2\x93",
        "\xC2\x94",     "\xC2\x95",     "\xC2\x96",     "\xC2\x97",     "\xC2\x98",
        "\xC2\x99",     "\xC2\x9A",     "\xC2\x9B",     "\xC2\x9C",     "\xC2\x9D",
        "\xC2\x9E",     "\xC2\x9F",  // C1
        "\xE2\x80\x8B", "\xE2\x80\x8C", "\xE2\x80\x8D", "\xE2\x81\xA0",
        "\xEF\xBB\xBF",  // zero width
        "\xE2\x80\x8E", "\xE2\x80\x8F", "\xE2\x80\xAA", "\xE2\x80\xAB", "\xE2\x80\xAC",
        "\xE2\x80\xAD", "\xE2\x80\xAE", "\xE2\x81\xA6", "\xE2\x81\xA7", "\xE2\x81\xA8",
        "\xE2\x81\xA9",                  // bidi
        "\xE2\x80\xA8", "\xE2\x80\xA9",  // line and paragraph separators
    };
    for (const std::string_view hidden : kHidden) {
        require(text.find(hidden) == std::string::npos);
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
