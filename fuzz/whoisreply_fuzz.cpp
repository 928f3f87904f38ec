// Any WHOIS reply reads as one verdict: a reply with control bytes is never an answer, a
// Free reply holds the no-record line, a Reserved one a reserved phrase, and a reply that says
// two of these things is Unknown. Its details stay within their bounds and hold nothing the
// reply did not say.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/detailchecks.h"
#include "fuzz/require.h"
#include "registry/whois.h"

using domainreg::registry::Classification;
using domainreg::registry::classifyWhois;
using domainreg::registry::Verdict;

namespace {

constexpr std::string_view kName = "xn--fiq228c.cn";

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

// Whether some "Domain Status:" value of the reply maps to `status`.
bool anyStatusGives(std::string_view lowered, const std::string& status) {
    constexpr std::string_view kKey = "domain status:";
    for (std::size_t at = lowered.find(kKey); at != std::string_view::npos;
         at = lowered.find(kKey, at + 1)) {
        std::string_view value = lowered.substr(at + kKey.size());
        value = value.substr(0, value.find_first_of("\r\n"));
        value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
        const auto mapped =
            domainreg::registry::rdapStatusForEpp(value.substr(0, value.find_first_of(" \t")));
        if (mapped && *mapped == status) {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view reply(reinterpret_cast<const char*>(data), size);
    const Classification read = classifyWhois(reply, kName);
    const Verdict verdict = read.verdict;
    if (verdict != Verdict::Registered && verdict != Verdict::Reserved) {
        require(read.details.empty());
    }
    if (reply.empty() || hasControlBytes(reply)) {
        require(verdict == Verdict::Unknown);
        return 0;
    }
    const std::string lowered = asciiLowered(reply);
    if (verdict == Verdict::Free) {
        require(contains(reply, "No matching record."));
        // Naming the domain as well makes the reply contradict itself.
        const std::string both = std::string(reply) + "\nDomain Name: " + std::string(kName);
        require(classifyWhois(both, kName).verdict == Verdict::Unknown);
    }
    if (verdict == Verdict::Registered || verdict == Verdict::Reserved) {
        const std::string both = std::string(reply) + "\nNo matching record.\n";
        require(classifyWhois(both, kName).verdict == Verdict::Unknown);
    }
    if (verdict == Verdict::Reserved) {
        bool phrase = false;
        for (const std::string_view reserved : domainreg::registry::kReservedPhrases) {
            phrase = phrase || contains(lowered, reserved);
        }
        require(phrase);
    }

    const domainreg::registry::DomainDetails& details = read.details;
    requireBoundedDetails(details);
    for (const std::string& status : details.statuses) {
        require(anyStatusGives(lowered, status));
    }
    for (const std::string& name : details.nameservers) {
        require(contains(lowered, "name server:") && contains(lowered, name));
    }
    require(details.registrar.empty() ||
            (contains(lowered, "sponsoring registrar:") && contains(reply, details.registrar)));
    require(!details.registeredAt || contains(lowered, "registration time:"));
    require(!details.expiresAt || contains(lowered, "expiration time:"));
    require(!details.updatedAt && !details.deletionAt);
    return 0;
}
