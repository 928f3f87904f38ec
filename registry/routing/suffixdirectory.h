#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "registry/routing/routes.h"
#include "registry/text/names.h"

struct psl_ctx_st;

// Which names the service answers for, and where each is asked.
namespace domainreg::registry {

// The Public Suffix List, read through libpsl.
class PublicSuffixes {
public:
    // Debian's list (the publicsuffix package, /usr/share/publicsuffix), else libpsl's own.
    static std::shared_ptr<const PublicSuffixes> system();
    // A list in the .dat format; null when it cannot be read.
    static std::shared_ptr<const PublicSuffixes> load(const std::string& path);
    ~PublicSuffixes();
    PublicSuffixes(const PublicSuffixes&) = delete;
    PublicSuffixes& operator=(const PublicSuffixes&) = delete;

    // Whether a suffix (lower-case A-labels) is a public suffix of the list's ICANN section
    // (a TLD always is), or of its PRIVATE section (suffixes that companies run under their own
    // names, such as github.io).
    bool isIcann(std::string_view suffix) const;
    bool isPrivate(std::string_view suffix) const;
    // The .dat file read, for listing its suffixes; empty when the list is libpsl's own.
    const std::string& path() const { return m_path; }

private:
    PublicSuffixes(psl_ctx_st* psl, std::string path, bool owned);

    psl_ctx_st* m_psl;
    std::string m_path;
    bool m_owned;
};

// Why a name is refused where the reason has a code of its own.
inline constexpr std::string_view kDeeperThanRegistrable = "deeper-than-registrable";
inline constexpr std::string_view kPrivateSuffix = "private-suffix";
// Why a name under a suffix without public service is answered unknown.
inline constexpr std::string_view kNoPublicService = "no-public-service";

// The registration restriction of a suffix ("government"), where the table knows one; empty
// otherwise.
std::string_view restrictionOf(std::string_view suffix);

// A name the API was asked about, resolved to a registrable name and its route, or why it
// cannot be one.
struct ApiName {
    DomainName domain;
    std::string suffix;                  // the public suffix the name sits directly under
    std::shared_ptr<const Route> route;  // where it is asked; set when ok()
    std::string_view restricted;         // the suffix's registration restriction, if known
    std::string error;                   // empty when `domain` is valid
    std::string_view reasonCode;         // registry/codes.h; set with `error`
    std::string_view reducedFrom;        // "url" or "email" when the name was cut out of one

    bool ok() const { return error.empty(); }
};

// The suffixes the service has a route for: every TLD of the routing tables, the public
// suffixes of the Public Suffix List's ICANN section under them, the window's suffixes, and
// every suffix set with --whois.
class SuffixDirectory {
public:
    explicit SuffixDirectory(
        std::shared_ptr<const RoutingHolder> routing,
        std::shared_ptr<const PublicSuffixes> suffixes = PublicSuffixes::system());

    // A whole name (UTF-8, A- or U-labels, any case, an optional final dot) as one label
    // directly under its public suffix, with the route of that suffix. Names under a private
    // suffix, and names deeper than one label under a public suffix, are refused.
    ApiName resolve(std::string_view input) const;
    // {"bulk_max":N,"rdap_bootstrap":{"publication":..},"suffixes":[{"suffix":..,"unicode":..,
    //  "source":"rdap","base":..|"whois","host":..|"none","type":..,"under":..,
    //  "restricted":..}]}; worked out once per routing snapshot.
    std::string suffixesJson(std::size_t bulkMax) const;

    // The route of a name already in lower-case A-labels with no final dot, split as resolve()
    // splits it; null when it is refused. The routing step alone, without IDNA.
    std::shared_ptr<const Route> routeName(std::string_view name) const;

    const RoutingHolder& routing() const { return *m_routing; }
    // Names under a TLD in no table (and not set aside for special use) resolve with its
    // Unlisted route, for IANA's WHOIS server to be asked; off: "no registry known".
    void referUnlistedTlds(bool refer) { m_referUnlisted = refer; }

private:
    struct Split {
        std::size_t suffixStart = std::string::npos;   // where the public suffix starts
        std::size_t privateStart = std::string::npos;  // where a private suffix starts
    };
    Split splitName(std::string_view name, const Routing& routing) const;

    std::shared_ptr<const RoutingHolder> m_routing;
    std::shared_ptr<const PublicSuffixes> m_suffixes;
    bool m_referUnlisted = false;
    mutable std::mutex m_mutex;  // guards the two below
    mutable std::shared_ptr<const Routing> m_listed;
    mutable std::string m_list;  // suffixesJson's list, for m_listed
};

}  // namespace domainreg::registry
