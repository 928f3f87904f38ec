// Any WHOIS reply reads as one verdict: a reply with control bytes is never an answer, a
// Free reply holds the no-record line, and a reply that says both things is Unknown.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/require.h"
#include "registry/whois.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view reply(reinterpret_cast<const char*>(data), size);
    const Verdict verdict = classifyWhois(reply, kName);
    if (reply.empty() || hasControlBytes(reply)) {
        require(verdict == Verdict::Unknown);
        return 0;
    }
    if (verdict == Verdict::Free) {
        require(reply.find("No matching record.") != std::string_view::npos);
        // Naming the domain as well makes the reply contradict itself.
        const std::string both = std::string(reply) + "\nDomain Name: " + std::string(kName);
        require(classifyWhois(both, kName) == Verdict::Unknown);
    }
    if (verdict == Verdict::Registered) {
        const std::string both = std::string(reply) + "\nNo matching record.\n";
        require(classifyWhois(both, kName) == Verdict::Unknown);
    }
    return 0;
}
