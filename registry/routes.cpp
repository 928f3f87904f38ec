#include "registry/routes.h"

namespace domainreg::registry {

RdapBootstrap RdapBootstrap::bundled() {
    return {};
}
std::optional<RdapBootstrap> RdapBootstrap::parse(std::string_view, std::string*) {
    return std::nullopt;
}
std::optional<std::string> RdapBootstrap::baseFor(std::string_view) const {
    return std::nullopt;
}
bool RdapBootstrap::isRegistryHost(std::string_view) const {
    return false;
}
WhoisTable WhoisTable::bundled() {
    return {};
}
bool WhoisTable::set(std::string_view, std::string*) {
    return false;
}
std::optional<WhoisServer> WhoisTable::serverFor(std::string_view) const {
    return std::nullopt;
}
Route routeFor(std::string_view, const RdapBootstrap&, const WhoisTable&) {
    return {};
}

}  // namespace domainreg::registry
