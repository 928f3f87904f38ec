#include "registry/routing/routes.h"

#include <algorithm>
#include <charconv>

#include "core/asciitext.h"
#include "registry/text/jsonsax.h"
#include "registry/text/names.h"
#include "registry/text/textparse.h"

namespace domainreg::registry {

namespace {

struct BundledWhois {
    std::string_view suffix;
    std::string_view host;
    int port;
};

constexpr BundledWhois kBundledWhois[] = {
    {"cn", "whois.cnnic.cn", 43},
};

constexpr int kHttpsPort = 443;
constexpr int kHttpPort = 80;
constexpr int kWhoisPort = 43;
constexpr std::size_t kMaxHostLength = 253;
constexpr std::size_t kMaxPublication = 40;

// Printable ASCII only: the publication date is shown in answers and metrics.
bool isAsciiText(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

bool isLdhChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// A host as the WHOIS option and base URLs may name it: letters, digits, '-' and '.'.
bool isHostName(std::string_view host) {
    return !host.empty() && host.size() <= kMaxHostLength &&
           std::all_of(host.begin(), host.end(), [](char c) { return isLdhChar(c) || c == '.'; });
}

std::string hostKey(std::string_view host, int port, int defaultPort) {
    std::string key(host);
    if (port != defaultPort) {
        key += ':' + std::to_string(port);
    }
    return key;
}

struct BaseUrl {
    bool https = false;
    std::string host;  // lower-case
    int port = 0;
    std::string url;  // scheme and host lower-cased, ending in '/'
};

// An http:// or https:// URL with a host and an optional port; no user, query or fragment.
std::optional<BaseUrl> parseBaseUrl(std::string_view text) {
    BaseUrl base;
    std::string_view rest;
    if (startsWithIgnoringAsciiCase(text, "https://")) {
        base.https = true;
        rest = text.substr(8);
    } else if (startsWithIgnoringAsciiCase(text, "http://")) {
        rest = text.substr(7);
    } else {
        return std::nullopt;
    }
    const std::size_t slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    const std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
    const std::size_t colon = authority.find(':');
    base.host = asciiLowered(authority.substr(0, colon));
    base.port = base.https ? kHttpsPort : kHttpPort;
    if (colon != std::string_view::npos) {
        const auto port = parsePort(authority.substr(colon + 1));
        if (!port) {
            return std::nullopt;
        }
        base.port = *port;
    }
    if (!isHostName(base.host)) {
        return std::nullopt;
    }
    const bool pathOk = std::all_of(path.begin(), path.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte > 0x20 && byte < 0x7F && c != '?' && c != '#';
    });
    if (!pathOk) {
        return std::nullopt;
    }
    base.url = (base.https ? "https://" : "http://") + asciiLowered(authority) + std::string(path);
    if (!base.url.ends_with('/')) {
        base.url += '/';
    }
    return base;
}

}  // namespace

RdapBootstrap RdapBootstrap::bundled() {
    // The bundled file is checked by the tests: it always parses.
    static const RdapBootstrap bootstrap = *parse(bundledRdapBootstrapText(), nullptr);
    return bootstrap;
}

void RdapBootstrap::add(std::string tld, const std::string& url, const std::string& host) {
    if (m_bases.emplace(std::move(tld), url).second) {  // the first service naming a TLD wins
        m_hosts.insert(host);
    }
}

std::optional<RdapBootstrap> RdapBootstrap::parse(std::string_view json, std::string* error) {
    auto fail = [error](std::string reason) -> std::optional<RdapBootstrap> {
        if (error) {
            *error = std::move(reason);
        }
        return std::nullopt;
    };
    // The depth check first, so that the document built next is known to be shallow.
    DepthLimitedSax depthCheck;
    if (!saxParse(json, depthCheck)) {
        return fail("not JSON, or nested too deeply");
    }
    const auto document = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
    if (!document.is_object()) {
        return fail("the top level is not an object");
    }
    const auto services = document.find("services");
    if (services == document.end() || !services->is_array()) {
        return fail("no \"services\" array");
    }
    RdapBootstrap bootstrap;
    if (const auto publication = document.find("publication");
        publication != document.end() && publication->is_string()) {
        const std::string& text = publication->get_ref<const std::string&>();
        if (text.size() <= kMaxPublication && isAsciiText(text)) {
            bootstrap.m_publication = text;
        }
    }
    for (const auto& service : *services) {
        if (!service.is_array() || service.size() < 2 || !service[0].is_array() ||
            !service[1].is_array()) {
            return fail("a service is not a pair of lists");
        }
        std::optional<BaseUrl> chosen;
        for (const auto& url : service[1]) {
            if (!url.is_string()) {
                return fail("a service URL is not a string");
            }
            auto base = parseBaseUrl(url.get_ref<const std::string&>());
            if (!base) {
                return fail("bad service URL: " + url.get<std::string>().substr(0, 100));
            }
            if (!chosen || (base->https && !chosen->https)) {
                chosen = std::move(base);
            }
        }
        if (!chosen) {
            return fail("a service has no URL");
        }
        for (const auto& tld : service[0]) {
            if (!tld.is_string()) {
                return fail("a top-level domain is not a string");
            }
            std::string lowered = asciiLowered(tld.get_ref<const std::string&>());
            if (!isLdhName(lowered) || lowered.find('.') != std::string::npos) {
                return fail("bad top-level domain: " + lowered.substr(0, 100));
            }
            bootstrap.add(std::move(lowered), chosen->url, chosen->host);
        }
    }
    if (bootstrap.m_bases.empty()) {
        return fail("no services");
    }
    return bootstrap;
}

std::optional<std::string> RdapBootstrap::baseFor(std::string_view tld) const {
    const auto found = m_bases.find(asciiLowered(tld));
    if (found == m_bases.end()) {
        return std::nullopt;
    }
    return found->second;
}

bool RdapBootstrap::isRegistryHost(std::string_view host) const {
    return m_hosts.find(host) != m_hosts.end();
}

WhoisTable WhoisTable::bundled() {
    WhoisTable table;
    for (const BundledWhois& entry : kBundledWhois) {
        table.m_servers.emplace(std::string(entry.suffix),
                                WhoisServer{std::string(entry.host), entry.port});
    }
    return table;
}

bool WhoisTable::set(std::string_view option, std::string* error) {
    auto fail = [error](std::string_view reason) {
        if (error) {
            *error = reason;
        }
        return false;
    };
    auto read = readSuffixOption(option, "SUFFIX=HOST[:PORT]", error);
    if (!read) {
        return false;
    }
    std::string suffix = std::move(read->suffix);
    const std::string_view server = read->value;
    const std::size_t colon = server.find(':');
    WhoisServer entry{asciiLowered(server.substr(0, colon)), kWhoisPort};
    if (!isHostName(entry.host)) {
        return fail("the host is not a host name");
    }
    if (colon != std::string_view::npos) {
        const auto port = parsePort(server.substr(colon + 1));
        if (!port) {
            return fail("the port is not a number from 1 to 65535");
        }
        entry.port = *port;
    }
    m_servers.insert_or_assign(suffix, std::move(entry));
    return true;
}

std::optional<WhoisServer> WhoisTable::serverFor(std::string_view suffix) const {
    if (const auto* server = nearestSuffixEntry(m_servers, asciiLowered(suffix))) {
        return *server;
    }
    return std::nullopt;
}

Route routeFor(std::string_view suffix, const RdapBootstrap& bootstrap, const WhoisTable& whois) {
    Route route;
    route.tld = asciiLowered(lastLabel(suffix));
    if (route.tld.empty()) {
        return route;
    }
    if (auto server = whois.serverFor(suffix)) {
        route.kind = Route::Kind::Whois;
        route.registryKey = hostKey(server->host, server->port, kWhoisPort);
        route.whois = std::move(*server);
        return route;
    }
    if (auto base = bootstrap.baseFor(route.tld)) {
        const auto parts = parseBaseUrl(*base);  // a stored base always parses
        route.kind = Route::Kind::Rdap;
        route.registryKey =
            hostKey(parts->host, parts->port, parts->https ? kHttpsPort : kHttpPort);
        route.rdapBase = std::move(*base);
        return route;
    }
    const RootZoneRow* row = rootZoneRow(route.tld);
    if (row && row->whois == WhoisEntry::Server) {
        route.kind = Route::Kind::Whois;
        route.whois = {std::string(row->host), kWhoisPort};
        route.registryKey = route.whois.host;
    } else if (row && row->whois == WhoisEntry::NoService) {
        route.kind = Route::Kind::NoService;
    } else if (isLdhName(route.tld)) {
        route.kind = Route::Kind::Unlisted;
    }
    return route;
}

std::string_view tldTypeName(TldType type) {
    switch (type) {
        case TldType::Generic:
            return "generic";
        case TldType::CountryCode:
            return "country-code";
        case TldType::Sponsored:
            return "sponsored";
        case TldType::GenericRestricted:
            return "generic-restricted";
        case TldType::Infrastructure:
            return "infrastructure";
        case TldType::Test:
            return "test";
    }
    return "generic";
}

const RootZoneRow* rootZoneRow(std::string_view tld) {
    const auto rows = rootZone();
    const auto found = std::lower_bound(
        rows.begin(), rows.end(), tld,
        [](const RootZoneRow& row, std::string_view wanted) { return row.tld < wanted; });
    return found != rows.end() && found->tld == tld ? &*found : nullptr;
}

Routing::Routing(RdapBootstrap bootstrap, WhoisTable whois)
    : m_bootstrap(std::move(bootstrap)), m_whois(std::move(whois)) {
    auto add = [this](std::string_view suffix) {
        if (m_routes.find(suffix) != m_routes.end()) {
            return;
        }
        auto route =
            std::make_shared<const Route>(registry::routeFor(suffix, m_bootstrap, m_whois));
        if (route->kind != Route::Kind::None && route->kind != Route::Kind::Unlisted) {
            m_routes.emplace(std::string(suffix), std::move(route));
        }
    };
    for (const auto& [suffix, server] : m_whois.servers()) {
        add(suffix);
    }
    for (const auto& [tld, base] : m_bootstrap.bases()) {
        add(tld);
    }
    for (const RootZoneRow& row : rootZone()) {
        add(row.tld);
    }
}

std::shared_ptr<const Routing> Routing::bundled() {
    static const auto routing =
        std::make_shared<const Routing>(RdapBootstrap::bundled(), WhoisTable::bundled());
    return routing;
}

std::shared_ptr<const Route> Routing::routeFor(std::string_view suffix) const {
    const std::string lowered = asciiLowered(suffix);
    if (const auto* route = nearestSuffixEntry(m_routes, lowered)) {
        return *route;
    }
    return std::make_shared<const Route>(registry::routeFor(lowered, m_bootstrap, m_whois));
}

bool Routing::isRouted(std::string_view suffix) const {
    return m_routes.find(suffix) != m_routes.end();
}

RoutingHolder::RoutingHolder(std::shared_ptr<const Routing> routing)
    : m_routing(std::move(routing)) {}

std::shared_ptr<const Routing> RoutingHolder::current() const {
    std::lock_guard lock(m_mutex);
    return m_routing;
}

void RoutingHolder::replace(std::shared_ptr<const Routing> routing) {
    if (!routing) {
        return;
    }
    std::lock_guard lock(m_mutex);
    m_routing.swap(routing);  // the old snapshot goes when its last reader lets it go
}

}  // namespace domainreg::registry
