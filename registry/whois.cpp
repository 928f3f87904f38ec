#include "registry/whois.h"

namespace domainreg::registry {

Verdict classifyWhois(std::string_view, std::string_view) {
    return Verdict::Unknown;
}

}  // namespace domainreg::registry
