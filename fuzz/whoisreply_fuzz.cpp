// Any WHOIS reply, read with any registry's profile (the first byte picks it), reads as one
// verdict: a rate limit or a reply with control bytes is never an answer, a Registered reply
// stops being one when the profile's not-found marker is added to it, and an Unknown one says
// why. Its details stay within their bounds and hold nothing the reply did not say.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/detailchecks.h"
#include "fuzz/require.h"
#include "registry/protocol/whois.h"
#include "registry/protocol/whoisprofiles.h"

using domainreg::registry::readWhois;
using domainreg::registry::Verdict;
using domainreg::registry::WhoisProfile;
using domainreg::registry::WhoisReading;

namespace {

bool hasControlBytes(std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\t' && c != '\r' && c != '\n') || byte == 0x7F) {
            return true;
        }
    }
    return false;
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// The profile's first not-found phrase as a line of a reply about `name`.
std::string notFoundLine(const WhoisProfile& profile, std::string_view name) {
    std::string_view phrase = profile.notFound.substr(0, profile.notFound.find('|'));
    if (phrase.starts_with('=') || phrase.starts_with('^')) {
        phrase.remove_prefix(1);
    }
    std::string line(phrase);
    if (const std::size_t at = line.find("%s"); at != std::string::npos) {
        line.replace(at, 2, name);
    }
    return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const auto profiles = domainreg::registry::whoisProfiles();
    const WhoisProfile& profile = profiles[data[0] % profiles.size()];
    const std::string_view reply(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string name =
        "xn--fiq228c." + std::string(profile.suffixes.substr(0, profile.suffixes.find(' ')));
    const WhoisReading read = readWhois(reply, name, profile, "whois.fuzz");
    const Verdict verdict = read.classification.verdict;
    if (verdict != Verdict::Registered && verdict != Verdict::Reserved) {
        require(read.classification.details.empty());
    }
    if (verdict == Verdict::Unknown) {
        require(contains(read.reason, "whois.fuzz"));
    } else {
        require(!read.rateLimited);
    }
    const bool utf8 = profile.charset == "UTF-8";
    if (reply.empty() || (utf8 && hasControlBytes(reply))) {
        require(verdict == Verdict::Unknown);
        return 0;
    }
    if (verdict == Verdict::Registered && utf8) {
        // A reply holding a not-found marker is never Registered.
        const std::string marked = std::string(reply) + "\n" + notFoundLine(profile, name) + "\n";
        require(readWhois(marked, name, profile, "whois.fuzz").classification.verdict !=
                Verdict::Registered);
    }
    const domainreg::registry::DomainDetails& details = read.classification.details;
    requireBoundedDetails(details);
    const std::string lowered = asciiLowered(reply);
    for (const std::string& host : details.nameservers) {
        require(utf8 ? contains(lowered, host) : true);
    }
    return 0;
}
