#include "registry/names.h"

namespace domainreg::registry {

std::optional<std::string> gbkToUtf8(std::string_view) {
    return std::nullopt;
}
std::optional<std::string> utf8ToGbk(std::string_view) {
    return std::nullopt;
}
NameResult makeDomainName(std::string_view, std::string_view) {
    return {NameError::NotLdh, {}};
}
std::optional<std::string> normalizeName(std::string_view) {
    return std::nullopt;
}

}  // namespace domainreg::registry
