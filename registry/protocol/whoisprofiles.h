#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// How each registry's WHOIS server is asked and how its replies read: one row per registry,
// data only. The reader (registry/whois.h) applies a row; nothing in it knows a registry.
namespace domainreg::registry {

// When a name in a grace stage ("redemption period", "pending delete") can be free at the
// earliest, by a registry's published policy.
struct LapseRule {
    enum class Start {
        LastChanged,  // the registrar's deletion, shown as the last-changed date
        Expiration,   // the expiration date (the earliest the registrar may delete)
    };
    std::string_view code;   // lower-case, hyphens: the API's lapse.rule
    std::string_view basis;  // English, the API's lapse.basis
    Start start = Start::LastChanged;
    std::int64_t redemptionDays = 0;
    std::int64_t pendingDeleteDays = 0;
};

// The rules used; `code` is what clients translate.
inline constexpr LapseRule kIcannLapse{
    "icann-gtld",
    "ICANN gTLD: last change (the registrar's deletion) + 30 d redemption + 5 d pending delete",
    LapseRule::Start::LastChanged, 30, 5};
inline constexpr LapseRule kRegistryGraceLapse{
    "registry-rgp",
    "registry policy: last change (the deletion) + 30 d redemption + 5 d pending delete",
    LapseRule::Start::LastChanged, 30, 5};
inline constexpr LapseRule kCnnicLapse{
    "cnnic",
    "CNNIC: 15 d redemption after the deletion, which comes at the expiration at the earliest",
    LapseRule::Start::Expiration, 15, 0};
// An RDAP reply's own "deletion" event; no rule of a registry needed.
inline constexpr std::string_view kDeletionEventCode = "deletion-event";
inline constexpr std::string_view kDeletionEventBasis = "deletion event";

// Local time of a registry's dates that carry no zone: `offsetMinutes` east of UTC, one hour
// more from the last Sunday of March to the last Sunday of October (01:00 UTC) where
// `euSummerTime`.
struct WhoisZone {
    int offsetMinutes = 0;
    bool euSummerTime = false;
};

// Phrase lists are '|'-separated and compared without regard to ASCII case against each line
// (blanks at both ends removed): "=text" is the whole line, "^text" the line's start, "text"
// anywhere in it. Key lists are '|'-separated key names without their colon: a line's key is
// what stands before its first ':' (trailing blanks and dots removed), or a "[bracketed]" lead.
struct WhoisProfile {
    std::string_view registry;           // who runs it
    std::string_view suffixes;           // the TLDs it serves (A-labels), ' '-separated
    std::string_view query = "%s";       // "%s" is the name (A-label)
    std::string_view charset = "UTF-8";  // the reply's, as iconv names it
    std::string_view notFound;
    std::string_view reserved;
    // Phrases of a refusal to answer for asking too often, looked for in the first
    // `rateLimitHead` lines only (never in a terms-of-use footer).
    std::string_view rateLimited;
    int rateLimitHead = 3;
    std::string_view nameKeys;  // keys whose value names a registered domain
    // A free or reserved reply of this registry names the domain too: the marker decides.
    bool markerWithName = false;
    // A key alone on its line has its value on the next line that is not blank.
    bool valueOnNextLine = false;
    // Lines may begin with an item letter ("a. [Domain Name]").
    bool itemLetters = false;
    // The first value of a key counts; later ones (contacts' sections repeat keys) are read past.
    bool firstValueOnly = false;
    std::string_view statusKeys;
    std::string_view registrarKeys;
    std::string_view nameServerKeys;
    // Keys after which the name servers stand one per line until a blank line.
    std::string_view nameServerBlocks;
    std::string_view createdKeys;
    std::string_view expiresKeys;
    std::string_view updatedKeys;
    // Date formats tried in order: "rfc3339", or a pattern of YYYY MM DD (two digits) M D H
    // (one or two) hh mm ss, Mon (Jan..Dec), Month (January..), Www (a weekday), zz (+hh:mm,
    // +hhmm or +hh), '*' (the rest is read past) and literal characters.
    std::string_view dateFormats = "rfc3339";
    WhoisZone zone;
    const LapseRule* lapse = nullptr;  // none: no estimate
    std::string_view source;           // where the shape was learnt, and when
};

// Every row, the generic one last.
std::span<const WhoisProfile> whoisProfiles();
// The ICANN RDDS shape, for servers whose registry has no row.
const WhoisProfile& genericWhoisProfile();
// The row of the registry of `suffix` ("de", "co.uk", "xn--fiqs8s"), by its last label; the
// generic row when none has it.
const WhoisProfile& whoisProfileFor(std::string_view suffix);
// The lapse rule of a suffix's registry: its row's, else ICANN's for a gTLD (a TLD of three or
// more ASCII letters), else none.
const LapseRule* lapseRuleFor(std::string_view suffix);

// The query line for `name` (without CR LF).
std::string whoisQuery(const WhoisProfile& profile, std::string_view name);

}  // namespace domainreg::registry
