#pragma once

#include <string_view>

namespace domainreg::registry {

// What the registry's own data says about a name. Unknown is the honest answer whenever the
// registry could not be asked or its answer could not be read.
// Reserved: the registry answered that it will not register the name.
enum class Verdict { Registered, Free, Reserved, Unknown };

// "registered", "free", "reserved" or "unknown": the word used in logs, metrics and the overrides
// file.
constexpr std::string_view verdictName(Verdict verdict) {
    switch (verdict) {
        case Verdict::Registered:
            return "registered";
        case Verdict::Free:
            return "free";
        case Verdict::Reserved:
            return "reserved";
        case Verdict::Unknown:
            break;
    }
    return "unknown";
}

}  // namespace domainreg::registry
