#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "registry/text/names.h"

namespace domainreg::registry {

// The value `map` holds for `lowered` (a lower-case suffix), else for the nearest suffix above
// it up to the top-level domain ("com.cn", then "cn"); null when none. `map` is keyed by
// std::string with a transparent comparison.
template <typename Map>
const typename Map::mapped_type* nearestSuffixEntry(const Map& map, std::string_view lowered) {
    for (std::string_view rest = lowered; !rest.empty();) {
        if (const auto found = map.find(rest); found != map.end()) {
            return &found->second;
        }
        const std::size_t dot = rest.find('.');
        if (dot == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(dot + 1);
    }
    return nullptr;
}

// RDAP base URLs by top-level domain, as IANA's bootstrap file (dns.json) lists them.
class RdapBootstrap {
public:
    // The table the service ships with.
    static RdapBootstrap bundled();
    // Reads a file in dns.json format; a full IANA file works unchanged. On failure returns
    // nullopt and sets `error` to a short English reason.
    static std::optional<RdapBootstrap> parse(std::string_view json, std::string* error);

    // The base URL for a top-level domain ("com"), ending in '/'; https preferred over http
    // when a service lists both. nullopt when the TLD has none.
    std::optional<std::string> baseFor(std::string_view tld) const;
    // Whether `host` (lower-case, no port) is the host of any base URL: redirects may only
    // lead to registry hosts.
    bool isRegistryHost(std::string_view host) const;
    // Every top-level domain with its base URL, in order.
    const std::map<std::string, std::string, std::less<>>& bases() const { return m_bases; }
    // The file's "publication" ("2026-01-30T00:00:01Z"); empty when it has none.
    const std::string& publication() const { return m_publication; }

private:
    void add(std::string tld, const std::string& url, const std::string& host);

    std::map<std::string, std::string, std::less<>> m_bases;  // tld -> base URL
    std::string m_publication;
    std::set<std::string, std::less<>> m_hosts;  // hosts of the base URLs
};

struct WhoisServer {
    std::string host;
    int port = 43;
};

// WHOIS servers by suffix. A server set for a top-level domain covers every suffix under it
// ("cn" covers "com.cn").
class WhoisTable {
public:
    // The .cn family at its registry's WHOIS server.
    static WhoisTable bundled();
    // Reads "SUFFIX=HOST[:PORT]" (the --whois option); false with `error` set when malformed.
    bool set(std::string_view option, std::string* error);

    std::optional<WhoisServer> serverFor(std::string_view suffix) const;
    // Every suffix set, with its server, in order.
    const std::map<std::string, WhoisServer, std::less<>>& servers() const { return m_servers; }

private:
    std::map<std::string, WhoisServer, std::less<>> m_servers;
};

// Where the registry of a suffix is asked.
struct Route {
    enum class Kind {
        None,       // no registry is known
        Rdap,       // asked over RDAP at rdapBase
        Whois,      // asked over WHOIS at `whois`
        NoService,  // the registry offers neither WHOIS nor RDAP to the public
        Unlisted,   // the TLD is in no table: IANA's WHOIS server may know its registry
    };
    Kind kind = Kind::None;
    std::string rdapBase;  // Rdap: base URL ending in '/'
    WhoisServer whois;     // Whois
    // "host" or "host:port" of the registry: the unit of the per-registry limits and metrics.
    std::string registryKey;
    // The top-level domain (A-label) the route serves: a WHOIS reply is read by its registry's
    // rules, found by this, wherever --whois sends the query.
    std::string tld;

    // Whether names under it can be asked at all.
    bool asks() const { return kind == Kind::Rdap || kind == Kind::Whois; }
};

// WHOIS when the table has a server for the suffix (or its TLD), else RDAP by the suffix's
// last label, else None.
Route routeFor(std::string_view suffix, const RdapBootstrap& bootstrap, const WhoisTable& whois);

// IANA's kinds of top-level domain, as its root zone database names them.
enum class TldType : unsigned char {
    Generic,
    CountryCode,
    Sponsored,
    GenericRestricted,
    Infrastructure,
    Test,
};
// "generic", "country-code", ...
std::string_view tldTypeName(TldType type);

// What the root zone table says of a TLD's WHOIS service.
enum class WhoisEntry : unsigned char {
    Unlisted,   // nothing (the TLD has RDAP, or no two references agree)
    Server,     // this host on port 43
    NoService,  // IANA lists no WHOIS server and none is known elsewhere
};

// One delegated TLD of IANA's root zone database.
struct RootZoneRow {
    std::string_view tld;  // A-label
    TldType type;
    WhoisEntry whois;
    std::string_view host;  // Server only
};

// The bundled root zone table, sorted by TLD; its date and sources are in routes_rootzone.cpp.
std::span<const RootZoneRow> rootZone();
// The row of a TLD (A-label, lower case); null when the table has none.
const RootZoneRow* rootZoneRow(std::string_view tld);
// "2026-12-30": when the root zone table was taken.
std::string_view rootZoneDate();

// The text of the bundled RDAP bootstrap file (IANA's dns.json, compiled in).
std::string_view bundledRdapBootstrapText();

// Every table a name is routed by, as one immutable snapshot: RDAP bases, the WHOIS servers
// set before them (the --whois option), and the root zone table after them. Routes are worked
// out once, per TLD and per suffix set with --whois.
class Routing {
public:
    Routing(RdapBootstrap bootstrap, WhoisTable whois);
    // The bundled tables.
    static std::shared_ptr<const Routing> bundled();

    // The route of a suffix: the suffix itself or the closest suffix above it with a --whois
    // server, else its TLD's. Never null; an Unlisted or None route when no table knows the TLD.
    std::shared_ptr<const Route> routeFor(std::string_view suffix) const;
    // Whether `suffix` (lower-case A-labels) is a TLD or a --whois suffix with a route.
    bool isRouted(std::string_view suffix) const;

    const RdapBootstrap& bootstrap() const { return m_bootstrap; }
    const WhoisTable& whois() const { return m_whois; }
    // Every TLD and --whois suffix with its route, in order.
    const std::map<std::string, std::shared_ptr<const Route>, std::less<>>& routes() const {
        return m_routes;
    }

private:
    RdapBootstrap m_bootstrap;
    WhoisTable m_whois;
    std::map<std::string, std::shared_ptr<const Route>, std::less<>> m_routes;
};

// The routing snapshot in use. Readers take current() and keep it for as long as they route one
// request; replace() swaps in a new one without waiting for them.
class RoutingHolder {
public:
    explicit RoutingHolder(std::shared_ptr<const Routing> routing = Routing::bundled());

    std::shared_ptr<const Routing> current() const;
    void replace(std::shared_ptr<const Routing> routing);

private:
    mutable std::mutex m_mutex;
    std::shared_ptr<const Routing> m_routing;
};

}  // namespace domainreg::registry
