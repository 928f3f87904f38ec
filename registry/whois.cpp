#include "registry/whois.h"

#include <algorithm>

#include "registry/asciitext.h"
#include "registry/names.h"

namespace domainreg::registry {

namespace {

constexpr std::string_view kNoMatch = "No matching record.";
constexpr std::string_view kDomainNameKey = "Domain Name:";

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
    const bool ascii = std::all_of(value.begin(), value.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
        return false;
    }
    const auto normalized = normalizeName(value);
    return normalized && *normalized == name;
}

}  // namespace

Verdict classifyWhois(std::string_view reply, std::string_view name) {
    if (reply.empty() || name.empty() || isBinary(reply)) {
        return Verdict::Unknown;
    }
    bool free = false;
    bool registered = false;
    for (std::size_t start = 0; start < reply.size();) {
        const std::string_view line = trimBlanks(takeLine(reply, start));
        if (line == kNoMatch) {
            free = true;
        } else if (startsWithIgnoringAsciiCase(line, kDomainNameKey)) {
            registered =
                registered || namesName(trimBlanks(line.substr(kDomainNameKey.size())), name);
        }
    }
    if (free == registered) {
        return Verdict::Unknown;  // neither, or a reply that says both
    }
    return free ? Verdict::Free : Verdict::Registered;
}

}  // namespace domainreg::registry
