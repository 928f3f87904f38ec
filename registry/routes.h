#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace domainreg::registry {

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

private:
    void add(std::string tld, const std::string& url, const std::string& host);

    std::map<std::string, std::string, std::less<>> m_bases;  // tld -> base URL
    std::set<std::string, std::less<>> m_hosts;               // hosts of the base URLs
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
    enum class Kind { None, Rdap, Whois };
    Kind kind = Kind::None;
    std::string rdapBase;  // Rdap: base URL ending in '/'
    WhoisServer whois;     // Whois
    // "host" or "host:port" of the registry: the unit of the per-registry limits and metrics.
    std::string registryKey;
};

// WHOIS when the table has a server for the suffix (or its TLD), else RDAP by the suffix's
// last label, else None.
Route routeFor(std::string_view suffix, const RdapBootstrap& bootstrap, const WhoisTable& whois);

}  // namespace domainreg::registry
