#include "registry/overrides.h"

namespace domainreg::registry {

std::optional<Overrides> parseOverrides(std::string_view, std::string*) {
    return std::nullopt;
}

}  // namespace domainreg::registry
