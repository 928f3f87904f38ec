// Any bootstrap file either fails with a reason or gives, for each top-level domain it
// lists, an http(s) base URL ending in '/' on a registry host that routes use.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/require.h"
#include "registry/routing/routes.h"

using domainreg::registry::RdapBootstrap;
using domainreg::registry::Route;
using domainreg::registry::routeFor;
using domainreg::registry::WhoisTable;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view json(reinterpret_cast<const char*>(data), size);
    std::string error;
    const auto bootstrap = RdapBootstrap::parse(json, &error);
    if (!bootstrap) {
        require(!error.empty());
        return 0;
    }
    // Parsing succeeded, so the document is shallow and well-formed.
    const auto document = nlohmann::json::parse(json, nullptr, false);
    require(document.is_object());
    const WhoisTable noWhois;
    for (const auto& service : document.at("services")) {
        for (const auto& entry : service.at(0)) {
            std::string tld = entry.get<std::string>();
            for (char& c : tld) {
                if (c >= 'A' && c <= 'Z') {
                    c = static_cast<char>(c - 'A' + 'a');
                }
            }
            const auto base = bootstrap->baseFor(tld);
            require(base.has_value());
            require(base->starts_with("https://") || base->starts_with("http://"));
            require(base->ends_with('/'));
            const std::string_view rest = std::string_view(*base).substr(base->find("//") + 2);
            const std::string_view authority = rest.substr(0, rest.find('/'));
            const std::string_view host = authority.substr(0, authority.find(':'));
            require(!host.empty() && bootstrap->isRegistryHost(host));

            const Route route = routeFor(tld, *bootstrap, noWhois);
            require(route.kind == Route::Kind::Rdap && route.rdapBase == *base);
            require(route.registryKey.starts_with(host));
        }
    }
    return 0;
}
