// Any RDAP answer reads as one verdict: 404 is always Free, other statuses but 200 always
// Unknown, and Registered only for a JSON object whose own class and name say so.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/require.h"
#include "registry/rdap.h"

using domainreg::registry::classifyRdap;
using domainreg::registry::Verdict;

namespace {

constexpr long kStatuses[] = {200, 404, 500, 301};
constexpr std::string_view kName = "example.com";

std::string lowered(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const long status = kStatuses[data[0] % std::size(kStatuses)];
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    const Verdict verdict = classifyRdap(status, body, kName);
    if (status == 404) {
        require(verdict == Verdict::Free);
        return 0;
    }
    if (status != 200) {
        require(verdict == Verdict::Unknown);
        return 0;
    }
    require(verdict != Verdict::Free);
    if (verdict == Verdict::Registered) {
        // Only reached for shallow documents, so building one here is safe.
        const auto document = nlohmann::json::parse(body, nullptr, false);
        require(document.is_object());
        require(document.value("objectClassName", std::string()) == "domain");
        std::string ldhName = lowered(document.value("ldhName", std::string()));
        if (ldhName.ends_with('.')) {
            ldhName.pop_back();
        }
        require(ldhName == kName);
    }
    return 0;
}
