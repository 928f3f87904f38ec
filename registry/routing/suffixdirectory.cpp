#include "registry/routing/suffixdirectory.h"

#include <idn2.h>
#include <libpsl.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/asciitext.h"
#include "core/suffixtable.h"
#include "registry/routing/ianareferral.h"
#include "registry/text/names.h"
#include "registry/text/utf8.h"

namespace domainreg::registry {

namespace {

// Debian's copy of the Public Suffix List (the publicsuffix package).
constexpr const char* kSystemList = "/usr/share/publicsuffix/public_suffix_list.dat";

struct Restriction {
    std::string_view suffix;
    std::string_view code;
};

// Suffixes whose registration is restricted to one kind of registrant, from the registries'
// policies (CNNIC's for the .cn second level; the .gov, .edu and .mil registries' own), as of
// 2026-12-30. Only what the registries state; a suffix not here may still be restricted.
constexpr Restriction kRestrictions[] = {
    {"edu", "education"},     {"edu.cn", "education"}, {"gov", "government"},
    {"gov.cn", "government"}, {"mil", "military"},     {"mil.cn", "military"},
};

// The U-label form of a name in lower-case A-labels; the name itself when IDNA refuses it.
std::string unicodeOf(const std::string& name) {
    if (name.find("xn--") == std::string::npos) {
        return name;
    }
    char* raw = nullptr;
    const int result = idn2_to_unicode_8z8z(name.c_str(), &raw, 0);
    std::string unicode = result == IDN2_OK && raw ? std::string(raw) : name;
    idn2_free(raw);
    return unicode;
}

bool isWindowSuffix(std::string_view suffix) {
    return std::any_of(std::begin(SuffixTable), std::end(SuffixTable),
                       [suffix](const SuffixRow& row) { return row.displaySuffix == suffix; });
}

// The ICANN section's suffixes of more than one label, in lower-case A-labels, without the
// wildcard and exception rules.
std::vector<std::string> icannSuffixesIn(const std::string& path) {
    std::vector<std::string> suffixes;
    std::ifstream in(path);
    std::string line;
    bool icann = false;
    while (std::getline(in, line)) {
        const std::string_view text = trimBlanks(line, " \t\r");
        if (text.find("===BEGIN ICANN DOMAINS===") != std::string_view::npos) {
            icann = true;
        } else if (text.find("===END ICANN DOMAINS===") != std::string_view::npos) {
            break;
        }
        if (!icann || text.empty() || text.starts_with("//") || text.starts_with('*') ||
            text.starts_with('!') || text.find('.') == std::string_view::npos) {
            continue;
        }
        if (auto suffix = normalizeName(text.substr(0, text.find_first_of(" \t")))) {
            suffixes.push_back(std::move(*suffix));
        }
    }
    return suffixes;
}

nlohmann::ordered_json routeJson(const std::string& suffix, const Route& route) {
    nlohmann::ordered_json row{{"suffix", suffix}, {"unicode", unicodeOf(suffix)}};
    if (route.kind == Route::Kind::Rdap) {
        row["source"] = "rdap";
        row["base"] = route.rdapBase;
    } else if (route.kind == Route::Kind::Whois) {
        row["source"] = "whois";
        row["host"] = route.whois.host + ":" + std::to_string(route.whois.port);
    } else {
        row["source"] = "none";
    }
    if (suffix.find('.') == std::string::npos) {
        if (const RootZoneRow* zone = rootZoneRow(suffix)) {
            row["type"] = tldTypeName(zone->type);
        }
    } else {
        row["under"] = std::string(lastLabel(suffix));
    }
    if (const std::string_view restricted = restrictionOf(suffix); !restricted.empty()) {
        row["restricted"] = restricted;
    }
    return row;
}

}  // namespace

PublicSuffixes::PublicSuffixes(psl_ctx_st* psl, std::string path, bool owned)
    : m_psl(psl), m_path(std::move(path)), m_owned(owned) {}

PublicSuffixes::~PublicSuffixes() {
    if (m_owned) {
        psl_free(m_psl);
    }
}

std::shared_ptr<const PublicSuffixes> PublicSuffixes::load(const std::string& path) {
    psl_ctx_t* psl = psl_load_file(path.c_str());
    if (!psl) {
        return nullptr;
    }
    return std::shared_ptr<const PublicSuffixes>(new PublicSuffixes(psl, path, true));
}

std::shared_ptr<const PublicSuffixes> PublicSuffixes::system() {
    static const std::shared_ptr<const PublicSuffixes> suffixes = [] {
        if (auto loaded = load(kSystemList)) {
            return loaded;
        }
        // libpsl's built-in copy: never freed, and not a file to list.
        return std::shared_ptr<const PublicSuffixes>(
            new PublicSuffixes(const_cast<psl_ctx_t*>(psl_builtin()), {}, false));
    }();
    return suffixes;
}

bool PublicSuffixes::isIcann(std::string_view suffix) const {
    const std::string text(suffix);
    return suffix.find('.') == std::string_view::npos ||
           (m_psl && psl_is_public_suffix2(m_psl, text.c_str(), PSL_TYPE_ICANN) == 1);
}

bool PublicSuffixes::isPrivate(std::string_view suffix) const {
    const std::string text(suffix);
    return m_psl && suffix.find('.') != std::string_view::npos &&
           psl_is_public_suffix2(m_psl, text.c_str(), PSL_TYPE_PRIVATE | PSL_TYPE_NO_STAR_RULE) ==
               1;
}

std::string_view restrictionOf(std::string_view suffix) {
    for (const Restriction& row : kRestrictions) {
        if (row.suffix == suffix) {
            return row.code;
        }
    }
    return {};
}

SuffixDirectory::SuffixDirectory(std::shared_ptr<const RoutingHolder> routing,
                                 std::shared_ptr<const PublicSuffixes> suffixes)
    : m_routing(std::move(routing)), m_suffixes(std::move(suffixes)) {}

SuffixDirectory::Split SuffixDirectory::splitName(std::string_view name,
                                                  const Routing& routing) const {
    // The longest public suffix (a TLD, one of the list's ICANN section, one of the window's,
    // or one set with --whois), and the longest private one standing below the name.
    Split split;
    for (std::size_t start = 0;;) {
        const std::string_view tail = name.substr(start);
        if (tail.find('.') == std::string::npos || routing.isRouted(tail) || isWindowSuffix(tail) ||
            (m_suffixes && m_suffixes->isIcann(tail))) {
            split.suffixStart = start;
            break;
        }
        if (start > 0 && split.privateStart == std::string::npos && m_suffixes &&
            m_suffixes->isPrivate(tail)) {
            split.privateStart = start;
        }
        const std::size_t dot = name.find('.', start);
        if (dot == std::string::npos) {
            break;
        }
        start = dot + 1;
    }
    return split;
}

std::shared_ptr<const Route> SuffixDirectory::routeName(std::string_view name) const {
    const std::shared_ptr<const Routing> routing = m_routing->current();
    const Split split = splitName(name, *routing);
    if (split.suffixStart == std::string::npos || split.suffixStart == 0 ||
        split.privateStart < split.suffixStart) {
        return nullptr;
    }
    return routing->routeFor(name.substr(split.suffixStart));
}

ApiName SuffixDirectory::resolve(std::string_view input) const {
    ApiName result;
    auto fail = [&result](std::string_view code, std::string error) {
        result.error = std::move(error);
        result.reasonCode = code;
        result.route.reset();
        return result;
    };
    if (input.size() > kMaxNameInput) {
        return fail("name-too-long", "the name is over 253 octets");
    }
    if (!isUtf8(input)) {
        return fail("not-utf8", "the name is not UTF-8");
    }
    if (trimBlanks(input, " \t\r").empty()) {
        return fail("empty-name", "the name is empty");
    }
    const CanonicalText canonical = canonicalText(input);
    result.reducedFrom = canonical.reducedFrom;
    const auto normalized = normalizeName(canonical.text);
    if (!normalized) {
        NameProblem problem = nameProblem(canonical.text);
        if (problem.code.empty()) {
            problem = {"not-a-name", "not a domain name"};
        }
        return fail(problem.code, std::move(problem.text));
    }
    const std::string& name = *normalized;
    const std::shared_ptr<const Routing> routing = m_routing->current();
    const Split split = splitName(name, *routing);
    const std::size_t suffixStart = split.suffixStart;
    const std::size_t privateStart = split.privateStart;
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos) {
        return routing->isRouted(name)
                   ? fail("is-suffix", "." + name + " is a suffix, not a registrable name")
                   : fail("no-suffix", "not a domain name: no suffix");
    }
    result.suffix = name.substr(suffixStart);
    result.route = routing->routeFor(result.suffix);
    const bool referred = result.route->kind == Route::Kind::Unlisted && m_referUnlisted &&
                          !isSpecialUseTld(result.route->tld);
    if (result.route->kind == Route::Kind::None ||
        (result.route->kind == Route::Kind::Unlisted && !referred)) {
        // An Unlisted TLD is in none of the tables: only IANA's WHOIS server could name its
        // registry.
        return fail("no-registry", "no registry known for ." + name.substr(dot + 1));
    }
    if (suffixStart == 0) {
        return fail("is-suffix", "." + name + " is a suffix, not a registrable name");
    }
    if (privateStart != std::string::npos && privateStart < suffixStart) {
        const std::string privateSuffix = name.substr(privateStart);
        return fail(kPrivateSuffix, "not a registrable name: ." + privateSuffix +
                                        " is a private suffix (its owner, not a registry, gives "
                                        "out names under it)");
    }
    const std::string_view label = std::string_view(name).substr(0, suffixStart - 1);
    if (const std::size_t inner = label.rfind('.'); inner != std::string_view::npos) {
        return fail(kDeeperThanRegistrable,
                    "not a registrable name: only one label may stand before ." + result.suffix +
                        " (the registrable name is " + name.substr(inner + 1) + ")");
    }
    NameResult made = makeDomainName(label, result.suffix);
    if (!made.ok()) {
        return fail("disallowed-character", "not a domain name: a label is refused by IDNA");
    }
    result.domain = std::move(made.domain);
    if (result.suffix.find("xn--") != std::string::npos) {
        const std::size_t labelEnd = result.domain.unicodeName.size() - result.suffix.size();
        result.domain.unicodeName =
            result.domain.unicodeName.substr(0, labelEnd) + unicodeOf(result.suffix);
    }
    result.restricted = restrictionOf(result.suffix);
    return result;
}

std::string SuffixDirectory::suffixesJson(std::size_t bulkMax) const {
    using json = nlohmann::ordered_json;
    const std::shared_ptr<const Routing> routing = m_routing->current();
    std::lock_guard lock(m_mutex);
    if (m_listed != routing) {
        std::vector<std::string> all;
        for (const auto& [suffix, route] : routing->routes()) {
            all.push_back(suffix);
        }
        if (m_suffixes && !m_suffixes->path().empty()) {
            for (std::string& suffix : icannSuffixesIn(m_suffixes->path())) {
                all.push_back(std::move(suffix));
            }
        }
        for (const SuffixRow& row : SuffixTable) {
            all.emplace_back(row.displaySuffix);
        }
        std::sort(all.begin(), all.end());
        all.erase(std::unique(all.begin(), all.end()), all.end());
        json suffixes = json::array();
        for (const std::string& suffix : all) {
            const auto route = routing->routeFor(suffix);
            if (route->kind != Route::Kind::None && route->kind != Route::Kind::Unlisted) {
                suffixes.push_back(routeJson(suffix, *route));
            }
        }
        m_list = suffixes.dump();
        m_listed = routing;
    }
    const json head{{"bulk_max", bulkMax},
                    {"rdap_bootstrap", {{"publication", routing->bootstrap().publication()}}}};
    std::string text = head.dump();
    text.pop_back();  // the closing brace: the list goes in before it
    return text + ",\"suffixes\":" + m_list + "}";
}

}  // namespace domainreg::registry
