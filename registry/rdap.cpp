#include "registry/rdap.h"

namespace domainreg::registry {

Verdict classifyRdap(long, std::string_view, std::string_view) {
    return Verdict::Unknown;
}

}  // namespace domainreg::registry
