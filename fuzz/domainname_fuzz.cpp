// A label that yields a name yields exactly one lower-case LDH A-label of at most 63 octets,
// which converts back and gives the same name again; a refused label says why.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/suffixtable.h"
#include "fuzz/require.h"
#include "registry/text/names.h"

using domainreg::registry::makeDomainName;
using domainreg::registry::NameError;
using domainreg::registry::normalizeName;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view suffix = domainreg::DisplaySuffix(data[0] % domainreg::kSuffixCount);
    const std::string_view label(reinterpret_cast<const char*>(data) + 1, size - 1);
    const auto result = makeDomainName(label, suffix);
    if (!result.ok()) {
        require(result.domain.name.empty() && result.domain.aLabel.empty());
        require(!label.empty() || result.error == NameError::Empty);
        return 0;
    }
    const std::string& aLabel = result.domain.aLabel;
    require(!aLabel.empty() && aLabel.size() <= 63);
    require(aLabel.front() != '-' && aLabel.back() != '-');
    for (const char c : aLabel) {
        require((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
    }
    require(result.domain.name == aLabel + "." + std::string(suffix));
    require(result.domain.unicodeName.ends_with("." + std::string(suffix)));
    if (!aLabel.starts_with("xn--")) {
        require(result.domain.unicodeName == result.domain.name);
    }

    // The A-label and the U-label are each a label of the same name.
    const auto fromALabel = makeDomainName(aLabel, suffix);
    require(fromALabel.ok() && fromALabel.domain.name == result.domain.name);
    require(normalizeName(result.domain.name) == result.domain.name);
    require(normalizeName(result.domain.unicodeName) == result.domain.name);
    return 0;
}
