#include "registry/protocol/whoisprofiles.h"

#include <algorithm>
#include <array>

#include "core/asciitext.h"
#include "registry/text/names.h"

// Rows name only the members they set; the others keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace domainreg::registry {

namespace {

// Keys and phrases of the ICANN RDDS shape (the gTLD registry agreements' WHOIS output), which
// many ccTLD registries use too.
constexpr std::string_view kRddsNotFound =
    "^no match for|^not found|^no data found|^domain not found|^no object found|"
    "^the queried object does not exist|^no entries found|=domain status: no object found|"
    "=domain status: available";
constexpr std::string_view kRddsRateLimited =
    "too many queries|too many requests|query rate limit exceeded|exceeded the query limit|"
    "rate limit exceeded|queried interval is too short";

constexpr WhoisProfile rdds(std::string_view registry, std::string_view suffixes,
                            std::string_view notFound, const LapseRule* lapse,
                            std::string_view source,
                            std::string_view rateLimited = kRddsRateLimited) {
    return WhoisProfile{
        .registry = registry,
        .suffixes = suffixes,
        .notFound = notFound,
        .rateLimited = rateLimited,
        .nameKeys = "domain name",
        .markerWithName = true,
        .statusKeys = "domain status",
        .registrarKeys = "registrar|sponsoring registrar",
        .nameServerKeys = "name server",
        .createdKeys = "creation date",
        .expiresKeys = "registry expiry date|registrar registration expiration date",
        .updatedKeys = "updated date",
        .dateFormats = "rfc3339|YYYY-MM-DDThh:mm:ss|YYYY-MM-DD",
        .lapse = lapse,
        .source = source,
    };
}

constexpr WhoisZone kUtc{0, false};
constexpr WhoisZone kCentralEurope{60, true};
constexpr WhoisZone kEasternEurope{120, true};
constexpr WhoisZone kWesternEurope{0, true};

// Sources: the registries' WHOIS documentation and the public test samples of WHOIS parsing
// libraries (python "whois" test/samples/whois, shapes of 2019 to 2025), trimmed to what the
// reader uses; each row says which.
constexpr std::array kProfiles = {
    WhoisProfile{
        .registry = "CNNIC",
        .suffixes = "cn xn--fiqs8s xn--fiqz9s",
        .notFound = "=No matching record.",
        .reserved = "the domain you want to register is reserved|"
                    "the domain you requested is in the reserved list|"
                    "the domain you requested is prohibited",
        .rateLimited = "queried interval is too short",
        .nameKeys = "domain name",
        .statusKeys = "domain status",
        .registrarKeys = "sponsoring registrar",
        .nameServerKeys = "name server",
        .createdKeys = "registration time",
        .expiresKeys = "expiration time",
        .dateFormats = "YYYY-MM-DD hh:mm:ss",
        .zone = {480, false},
        .lapse = &kCnnicLapse,
        .source = "CNNIC WHOIS replies, 2024; CNNIC domain rules of 2007-12-20 (lapse)",
    },
    WhoisProfile{
        .registry = "DENIC",
        .suffixes = "de",
        .query = "-T dn,ace %s",
        .notFound = "=status: free",
        .reserved = "=status: invalid",
        .rateLimited = "access control limit|^% error: 55000000002",
        .nameKeys = "domain",
        .markerWithName = true,
        .statusKeys = "status",
        .nameServerKeys = "nserver",
        .updatedKeys = "changed",
        .dateFormats = "rfc3339",
        .source = "DENIC whois documentation (-T dn,ace); sample google.de, 2019; Ruby "
                  "whois-parser fixtures, 2010-2014",
    },
    WhoisProfile{
        .registry = "nic.at",
        .suffixes = "at",
        .notFound = "=% nothing found",
        .rateLimited = "quota exceeded",
        .nameKeys = "domain",
        .firstValueOnly = true,
        .registrarKeys = "registrar",
        .nameServerKeys = "nserver",
        .updatedKeys = "changed",
        .dateFormats = "YYYYMMDD hh:mm:ss",
        .zone = kCentralEurope,
        .source = "sample google.at, 2019",
    },
    WhoisProfile{
        .registry = "Registro .it",
        .suffixes = "it",
        .notFound = "=status: available",
        .reserved = "=status: unassignable",
        .nameKeys = "domain",
        .markerWithName = true,
        .firstValueOnly = true,
        .nameServerBlocks = "nameservers",
        .createdKeys = "created",
        .expiresKeys = "expire date",
        .updatedKeys = "last update",
        .dateFormats = "YYYY-MM-DD hh:mm:ss|YYYY-MM-DD",
        .zone = kCentralEurope,
        .source = "sample google.it, 2019; nic.it whois guide (AVAILABLE, UNASSIGNABLE)",
    },
    WhoisProfile{
        .registry = "EURid",
        .suffixes = "eu xn--e1a4c xn--qxa6a",
        .notFound = "=status: available",
        .reserved = "=status: not allowed",
        // After its terms of use, which run some 40 lines.
        .rateLimited = "still in grace period, wait|maximum query rate reached",
        .rateLimitHead = 60,
        .nameKeys = "domain",
        .markerWithName = true,
        .valueOnNextLine = true,
        .nameServerBlocks = "name servers",
        .source = "sample eurid.eu, 2019; Ruby whois-parser fixtures (throttled), 2010-2014",
    },
    WhoisProfile{
        .registry = "Nominet",
        .suffixes = "uk",
        .notFound = "^no match for|=this domain name has not been registered.",
        .reserved = "this domain cannot be registered",
        .rateLimited = "whois query quota|query limit exceeded|exceeded the query limit",
        .nameKeys = "domain name",
        .valueOnNextLine = true,
        .registrarKeys = "registrar",
        .nameServerBlocks = "name servers",
        .createdKeys = "registered on",
        .expiresKeys = "expiry date",
        .updatedKeys = "last updated",
        .dateFormats = "DD-Mon-YYYY",
        .zone = kWesternEurope,
        .source = "sample amazon.co.uk, 2019; Ruby whois-parser fixtures, 2010-2014",
    },
    WhoisProfile{
        .registry = "JPRS",
        .suffixes = "jp",
        .query = "%s/e",
        .charset = "ISO-2022-JP",
        .notFound = "=no match!!",
        .reserved = "=[status] reserved",
        .rateLimited = "exceeded the query limit",
        .nameKeys = "[domain name]",
        .markerWithName = true,
        .itemLetters = true,
        .nameServerKeys = "[name server]",
        .createdKeys = "[registered date]|[created on]",
        .expiresKeys = "[expires on]",
        .updatedKeys = "[last update]|[last updated]",
        .dateFormats = "YYYY/MM/DD hh:mm:ss (JST)|YYYY/MM/DD",
        .zone = {540, false},
        .source = "JPRS whois help (/e); samples yahoo.co.jp, titech.ac.jp, 2025; Ruby "
                  "whois-parser fixtures, 2010-2014",
    },
    WhoisProfile{
        .registry = "AFNIC",
        .suffixes = "fr re pm tf wf yt",
        .notFound = "=%% not found",
        .nameKeys = "domain",
        .firstValueOnly = true,
        .statusKeys = "eppstatus",
        .registrarKeys = "registrar",
        .nameServerKeys = "nserver",
        .createdKeys = "created",
        .expiresKeys = "expiry date",
        .updatedKeys = "last-update",
        .dateFormats = "rfc3339",
        .source = "sample google.fr, 2025",
    },
    WhoisProfile{
        .registry = "Registro.br",
        .suffixes = "br",
        .charset = "ISO-8859-1",
        .notFound = "^% no match for",
        .rateLimited = "query rate limit exceeded",
        .nameKeys = "domain",
        .firstValueOnly = true,
        .nameServerKeys = "nserver",
        .createdKeys = "created",
        .expiresKeys = "expires",
        .updatedKeys = "changed",
        .dateFormats = "YYYYMMDD*",
        .zone = {-180, false},
        .source = "sample google.com.br, 2019",
    },
    WhoisProfile{
        .registry = "NASK",
        .suffixes = "pl",
        .notFound = "^no information available about domain name",
        .rateLimited = "request limit exceeded|query limit exceeded",
        .nameKeys = "domain name",
        .firstValueOnly = true,
        .nameServerKeys = "nameservers",
        .createdKeys = "created",
        .expiresKeys = "renewal date",
        .updatedKeys = "last modified",
        .dateFormats = "YYYY.MM.DD hh:mm:ss",
        .zone = kCentralEurope,
        .source = "sample allegro.pl, 2017; Ruby whois-parser fixtures (throttled), 2010-2014",
    },
    WhoisProfile{
        .registry = "Traficom",
        .suffixes = "fi",
        .notFound = "=domain not found",
        .nameKeys = "domain",
        .registrarKeys = "registrar",
        .nameServerKeys = "nserver",
        .createdKeys = "created",
        .expiresKeys = "expires",
        .updatedKeys = "modified",
        .dateFormats = "D.M.YYYY H:mm:ss|D.M.YYYY",
        .zone = kEasternEurope,
        .source = "sample druid.fi, 2019",
    },
    WhoisProfile{
        .registry = "TCI / RIPN",
        .suffixes = "ru su xn--p1ai",
        .notFound = "^no entries found for the selected source",
        .rateLimited = "you have exceeded allowed connection rate|too many requests",
        .nameKeys = "domain",
        .registrarKeys = "registrar",
        .nameServerKeys = "nserver",
        .createdKeys = "created",
        .expiresKeys = "paid-till",
        .dateFormats = "rfc3339",
        .source = "sample yandex.ru, 2017",
    },
    rdds("Identity Digital (.ai registry)", "ai",
         "^domain not found|^no object found|=domain status: no object found|"
         "^domain %s not registred",
         &kRegistryGraceLapse,
         "sample google.ai, 2025; free reply naming the domain with No Object Found; Ruby "
         "whois-parser fixtures, 2010-2014"),
    rdds("Identity Digital", "io sh ac me", kRddsNotFound, &kRegistryGraceLapse,
         "Identity Digital WHOIS (RDDS shape), 2024"),
    rdds("GoDaddy Registry", "co us", kRddsNotFound, &kRegistryGraceLapse,
         "sample about.us, 2017; GoDaddy Registry RDDS, 2024"),
    rdds("Verisign (.tv .cc)", "tv cc", kRddsNotFound, &kRegistryGraceLapse,
         "Verisign RDDS shape, 2024"),
    rdds("NIXI", "in xn--h2brj9c", kRddsNotFound, &kRegistryGraceLapse, "NIXI RDDS, 2024"),
    rdds("CIRA", "ca", "^not found:|=domain status: available|^no match for|^domain not found",
         nullptr, "sample cbc.ca, 2018; whois-parser fixture of whois.cira.ca, 2014"),
    rdds("Weare.ie", "ie", kRddsNotFound, nullptr, "sample google.ie, 2021"),
    rdds("InternetNZ", "nz", kRddsNotFound, nullptr, "sample yahoo.co.nz, 2025"),
    rdds("SGNIC", "sg", kRddsNotFound, nullptr, "sample google.com.sg, 2024"),
    rdds("PANDI", "id", kRddsNotFound, nullptr, "sample google.co.id, 2025"),
    rdds("ZACR", "za", kRddsNotFound, nullptr,
         "ZACR RDDS shape, 2024; Ruby whois-parser fixture (throttled), 2014",
         "please go away for"),
    rdds("ccTLD.by", "by", "^object does not exist|^no entries found", nullptr,
         "sample drupalcamp.by, 2018"),
    WhoisProfile{
        .registry = "auDA",
        .suffixes = "au",
        .notFound = "=not found|^no data found",
        .rateLimited = "blacklisted|exceeded the query limit",
        .nameKeys = "domain name",
        .markerWithName = true,
        .statusKeys = "status|domain status",
        .registrarKeys = "registrar name|registrar",
        .nameServerKeys = "name server",
        .updatedKeys = "last modified",
        .dateFormats = "rfc3339",
        .source = "auDA WHOIS policy and replies, 2023",
    },
    WhoisProfile{
        .registry = "SIDN",
        .suffixes = "nl",
        .notFound = "^%s is free",
        .reserved = "is not available for registration",
        .rateLimited = "request per second allowed|whois-limit exceeded|maximum number of requests",
        .nameKeys = "domain name",
        .valueOnNextLine = true,
        .registrarKeys = "registrar",
        .nameServerBlocks = "domain nameservers",
        .createdKeys = "creation date",
        .updatedKeys = "updated date",
        .dateFormats = "YYYY-MM-DD",
        .zone = kCentralEurope,
        .source = "sample app.nl, 2025; Ruby whois-parser fixtures (throttled), 2010-2014",
    },
    WhoisProfile{
        .registry = "DNS Belgium",
        .suffixes = "be",
        .notFound = "=status: available",
        // After its terms of use, which run some 40 lines.
        .rateLimited = "^% excessive querying|^% maximum queries per hour reached",
        .rateLimitHead = 60,
        .nameKeys = "domain",
        .markerWithName = true,
        .nameServerBlocks = "nameservers",
        .createdKeys = "registered",
        .dateFormats = "Www Mon D YYYY",
        .zone = kCentralEurope,
        .source =
            "DNS Belgium WHOIS replies, 2023; Ruby whois-parser fixtures (throttled), 2010-2014",
    },
    WhoisProfile{
        .registry = "SWITCH",
        .suffixes = "ch li",
        .notFound = "^we do not have an entry in our database matching your query",
        .rateLimited = "you have exceeded this limit",
        .nameKeys = "domain name",
        .valueOnNextLine = true,
        .registrarKeys = "registrar",
        .nameServerBlocks = "name servers",
        .createdKeys = "first registration date",
        .dateFormats = "YYYY-MM-DD",
        .zone = kCentralEurope,
        .source = "sample liechtenstein.li, 2025",
    },
    WhoisProfile{
        .registry = "Internetstiftelsen",
        .suffixes = "se nu",
        .notFound = "^domain \"%s\" not found|^\"%s\" not found",
        .nameKeys = "domain",
        .statusKeys = "status",
        .registrarKeys = "registrar",
        .nameServerKeys = "nserver",
        .createdKeys = "created",
        .expiresKeys = "expires",
        .updatedKeys = "modified",
        .dateFormats = "YYYY-MM-DD",
        .zone = kCentralEurope,
        .source = "Internetstiftelsen WHOIS replies, 2024; Ruby whois-parser fixtures, 2010-2014",
    },
    WhoisProfile{
        .registry = "Punktum dk",
        .suffixes = "dk",
        .notFound = "^no entries found for the selected source",
        .rateLimited = "too many connections",
        .nameKeys = "domain",
        .nameServerKeys = "hostname",
        .createdKeys = "registered",
        .expiresKeys = "expires",
        .dateFormats = "YYYY-MM-DD",
        .zone = kCentralEurope,
        .source =
            "Punktum dk WHOIS replies, 2024; Ruby whois-parser fixtures (throttled), 2010-2014",
    },
    WhoisProfile{
        .registry = "Norid",
        .suffixes = "no",
        .notFound = "=% no match",
        .rateLimited = "quota exceeded",
        .nameKeys = "domain name",
        .createdKeys = "created",
        .updatedKeys = "last updated",
        .dateFormats = "YYYY-MM-DD",
        .zone = kCentralEurope,
        .source = "Norid WHOIS replies, 2024",
    },
    WhoisProfile{
        .registry = "CZ.NIC",
        .suffixes = "cz",
        .notFound = "^%error:101: no entries found",
        .rateLimited = "connection limit exceeded",
        .nameKeys = "domain",
        .firstValueOnly = true,
        .registrarKeys = "registrar",
        .nameServerKeys = "nserver",
        .createdKeys = "registered",
        .expiresKeys = "expire",
        .dateFormats = "DD.MM.YYYY hh:mm:ss|DD.MM.YYYY",
        .zone = kCentralEurope,
        .source = "CZ.NIC WHOIS replies, 2024; Ruby whois-parser fixtures (throttled), 2010-2014",
    },
    WhoisProfile{
        .registry = "SK-NIC",
        .suffixes = "sk",
        .notFound = "=domain not found|=not found.|^no entries found",
        .nameKeys = "domain",
        .firstValueOnly = true,
        .statusKeys = "epp status",
        .registrarKeys = "registrar",
        .nameServerKeys = "nameserver",
        .createdKeys = "created",
        .expiresKeys = "valid until",
        .updatedKeys = "updated",
        .dateFormats = "YYYY-MM-DD",
        .zone = kCentralEurope,
        .source = "sample google.sk, 2018; Ruby whois-parser fixtures, 2010-2014",
    },
    WhoisProfile{
        .registry = "Council of Hungarian Internet Providers",
        .suffixes = "hu",
        .notFound = "=no match|=nincs találat / no match",
        .nameKeys = "domain",
        .createdKeys = "record created",
        .dateFormats = "YYYY-MM-DD",
        .zone = kCentralEurope,
        .source = "sample google.hu, 2019; Ruby whois-parser fixtures, 2010-2014",
    },
    WhoisProfile{
        .registry = "ROTLD",
        .suffixes = "ro",
        .notFound = "^% no entries found for the selected source",
        .nameKeys = "domain name",
        .statusKeys = "domain status",
        .registrarKeys = "registrar",
        .nameServerKeys = "nameserver",
        .createdKeys = "registered on",
        .expiresKeys = "expires on",
        .dateFormats = "YYYY-MM-DD",
        .zone = kEasternEurope,
        .source = "sample google.ro, 2019",
    },
    WhoisProfile{
        .registry = "NIC.LV",
        .suffixes = "lv",
        .notFound = "=status: free",
        .nameKeys = "domain",
        .markerWithName = true,
        .nameServerKeys = "nserver",
        .source = "sample google.lv, 2023",
    },
    WhoisProfile{
        .registry = "DOMREG.lt",
        .suffixes = "lt",
        .notFound = "=status: available",
        .nameKeys = "domain",
        .markerWithName = true,
        .registrarKeys = "registrar",
        .nameServerKeys = "nameserver",
        .createdKeys = "registered",
        .expiresKeys = "expires",
        .dateFormats = "YYYY-MM-DD",
        .zone = kEasternEurope,
        .source = "DOMREG WHOIS replies, 2023",
    },
    WhoisProfile{
        .registry = "EIS",
        .suffixes = "ee",
        .notFound = "=domain not found",
        .nameKeys = "name",
        .firstValueOnly = true,
        .nameServerKeys = "nserver",
        .createdKeys = "registered",
        .expiresKeys = "expire",
        .updatedKeys = "changed",
        .dateFormats = "YYYY-MM-DD hh:mm:ss zz|YYYY-MM-DD",
        .zone = kEasternEurope,
        .source = "EIS WHOIS replies, 2023",
    },
    WhoisProfile{
        .registry = "RESTENA (DNS-LU)",
        .suffixes = "lu",
        .notFound = "=% no such domain.",
        .nameKeys = "domainname",
        .registrarKeys = "registrar-name",
        .nameServerKeys = "nserver",
        .source = "sample google.lu, 2019",
    },
    WhoisProfile{
        .registry = "DNS.PT",
        .suffixes = "pt",
        .notFound = "^%s - no match|=%s no match",
        .nameKeys = "domain|nome de domínio / domain name",
        .nameServerKeys = "name server",
        .createdKeys = "creation date",
        .expiresKeys = "expiration date",
        .dateFormats = "DD/MM/YYYY hh:mm:ss",
        .zone = kWesternEurope,
        .source = "sample sapo.pt, 2019; Ruby whois-parser fixtures, 2010-2014",
    },
    WhoisProfile{
        .registry = "Register.si",
        .suffixes = "si",
        .notFound = "^% no entries found for the selected source",
        .nameKeys = "domain",
        .registrarKeys = "registrar",
        .nameServerKeys = "nameserver",
        .createdKeys = "created",
        .expiresKeys = "expire",
        .dateFormats = "YYYY-MM-DD",
        .zone = kCentralEurope,
        .source = "Register.si WHOIS replies, 2023",
    },
    WhoisProfile{
        .registry = "Register.bg",
        .suffixes = "bg",
        .notFound = "^domain name %s does not exist",
        .nameKeys = "domain name",
        .source = "sample abv.bg, 2019",
    },
    WhoisProfile{
        .registry = "ISNIC",
        .suffixes = "is",
        .notFound = "^% no entries found for query",
        .nameKeys = "domain",
        .firstValueOnly = true,
        .nameServerKeys = "nserver",
        .createdKeys = "created",
        .expiresKeys = "expires",
        .dateFormats = "Month D YYYY",
        .source = "ISNIC WHOIS replies, 2023",
    },
    WhoisProfile{
        .registry = "KISA",
        .suffixes = "kr xn--3e0b707e",
        .notFound = "^the requested domain was not found|"
                    "^above domain name is not registered to krnic",
        .rateLimited = "exceeded the query limit",
        .nameKeys = "domain name",
        .firstValueOnly = true,
        .registrarKeys = "authorized agency",
        .nameServerKeys = "host name",
        .createdKeys = "registered date",
        .expiresKeys = "expiration date",
        .updatedKeys = "last updated date",
        .dateFormats = "YYYY. MM. DD.",
        .zone = {540, false},
        .source = "KISA WHOIS replies (English part), 2023; Ruby whois-parser fixtures, 2010-2014",
    },
    WhoisProfile{
        .registry = "HKIRC",
        .suffixes = "hk xn--j6w193g",
        .notFound = "^the domain has not been registered",
        .nameKeys = "domain name",
        .registrarKeys = "registrar name",
        .nameServerBlocks = "name servers information",
        .createdKeys = "domain name commencement date",
        .expiresKeys = "expiry date",
        .dateFormats = "DD-MM-YYYY",
        .zone = {480, false},
        .source = "sample sbc.org.hk, 2019",
    },
    WhoisProfile{
        .registry = "TWNIC",
        .suffixes = "tw xn--kprw13d xn--kpry57d",
        .notFound = "=no found",
        .nameKeys = "domain name",
        .statusKeys = "domain status",
        .nameServerBlocks = "domain servers in listed order",
        .source = "sample google.com.tw, 2019",
    },
    WhoisProfile{
        .registry = "Hostmaster.UA",
        .suffixes = "ua",
        .notFound = "^no entries found for domain",
        .nameKeys = "domain",
        .firstValueOnly = true,
        .statusKeys = "status",
        .registrarKeys = "registrar",
        .nameServerKeys = "nserver",
        .createdKeys = "created",
        .expiresKeys = "expires",
        .updatedKeys = "modified",
        .dateFormats = "YYYY-MM-DD hh:mm:sszz",
        .source = "sample google.com.ua, 2018",
    },
    WhoisProfile{
        .registry = "KazNIC",
        .suffixes = "kz",
        .notFound = "^*** nothing found for this query",
        .nameKeys = "domain name",
        .source = "sample yandex.kz, 2019",
    },
    WhoisProfile{
        .registry = "NIC Chile",
        .suffixes = "cl",
        .notFound = "^%s: no existe",
        .nameKeys = "domain name",
        .registrarKeys = "registrar name",
        .nameServerKeys = "name server",
        .source = "sample google.cl, 2019",
    },
    WhoisProfile{
        .registry = "NIC Argentina",
        .suffixes = "ar",
        .notFound = "^el dominio no se encuentra registrado",
        .nameKeys = "domain",
        .firstValueOnly = true,
        .nameServerKeys = "nserver",
        .createdKeys = "registered",
        .expiresKeys = "expire",
        .updatedKeys = "changed",
        .dateFormats = "YYYY-MM-DD hh:mm:ss*",
        .zone = {-180, false},
        .source = "sample afip.gob.ar, 2019",
    },
    WhoisProfile{
        .registry = "NIC Mexico",
        .suffixes = "mx",
        .notFound = "=object_not_found|^no_se_encontro_el_objeto",
        .nameKeys = "domain name",
        .firstValueOnly = true,
        .registrarKeys = "registrar",
        .nameServerKeys = "dns",
        .createdKeys = "created on",
        .expiresKeys = "expiration date",
        .updatedKeys = "last updated on",
        .dateFormats = "YYYY-MM-DD",
        .zone = {-360, false},
        .source = "sample google.mx, 2019",
    },
    WhoisProfile{
        .registry = "TRABIS",
        .suffixes = "tr",
        .charset = "ISO-8859-9",
        .notFound = "^** no match found for|^no match found for",
        .nameKeys = "** domain name",
        .source = "sample google.com.tr, 2019; Ruby whois-parser fixtures, 2010-2014",
    },
    WhoisProfile{
        .registry = "SaudiNIC",
        .suffixes = "sa",
        .notFound = "^no match for",
        .nameKeys = "domain name",
        .source = "sample google.com.sa, 2019",
    },
    WhoisProfile{
        .registry = "ISOC-IL",
        .suffixes = "il",
        .notFound = "^% no data was found to match the request criteria",
        .nameKeys = "domain",
        .nameServerKeys = "nserver",
        .source = "sample google.co.il, 2023",
    },
    // Servers whose registry has no row: the ICANN RDDS shape, also used by many ccTLD
    // registries' software, whose free and refused replies name the domain with a status line.
    WhoisProfile{
        .registry = "ICANN RDDS shape",
        .notFound = "^no match for|^not found|^no data found|^domain not found|^no object found|"
                    "^the queried object does not exist|^no entries found|"
                    "=domain status: no object found|=domain status: available|"
                    "^the domain %s was not found",
        .reserved = "=domain status: prohibited string - object cannot be registered|"
                    "=domain status: reserved",
        .rateLimited = kRddsRateLimited,
        .nameKeys = "domain name",
        .markerWithName = true,
        .statusKeys = "domain status",
        .registrarKeys = "registrar|sponsoring registrar",
        .nameServerKeys = "name server",
        .createdKeys = "creation date",
        .expiresKeys = "registry expiry date|registrar registration expiration date",
        .updatedKeys = "updated date",
        .dateFormats = "rfc3339|YYYY-MM-DDThh:mm:ss|YYYY-MM-DD",
        .source = "ICANN Registry Registration Data Directory Services Consistent Labeling and "
                  "Display Policy, 2017",
    },
};

bool listsSuffix(std::string_view suffixes, std::string_view tld) {
    for (std::size_t start = 0; start <= suffixes.size();) {
        std::size_t end = suffixes.find(' ', start);
        if (end == std::string_view::npos) {
            end = suffixes.size();
        }
        if (equalsIgnoringAsciiCase(suffixes.substr(start, end - start), tld)) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

}  // namespace

std::span<const WhoisProfile> whoisProfiles() {
    return kProfiles;
}

const WhoisProfile& genericWhoisProfile() {
    return kProfiles.back();
}

const WhoisProfile& whoisProfileFor(std::string_view suffix) {
    const std::string_view tld = lastLabel(suffix);
    for (const WhoisProfile& profile : kProfiles) {
        if (!tld.empty() && listsSuffix(profile.suffixes, tld)) {
            return profile;
        }
    }
    return genericWhoisProfile();
}

const LapseRule* lapseRuleFor(std::string_view suffix) {
    const WhoisProfile& profile = whoisProfileFor(suffix);
    if (&profile != &genericWhoisProfile()) {
        return profile.lapse;
    }
    const std::string_view tld = lastLabel(suffix);
    const bool letters = std::all_of(tld.begin(), tld.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
    return letters && tld.size() >= 3 ? &kIcannLapse : nullptr;
}

std::string whoisQuery(const WhoisProfile& profile, std::string_view name) {
    std::string query(profile.query);
    if (const std::size_t at = query.find("%s"); at != std::string::npos) {
        query.replace(at, 2, name);
    }
    return query;
}

}  // namespace domainreg::registry
