#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace domainreg::registry {

// GBK (code page 936) bytes to UTF-8; nullopt when the bytes are not valid GBK.
std::optional<std::string> gbkToUtf8(std::string_view gbk);
// UTF-8 to GBK; nullopt when the text is not valid UTF-8 or has a character GBK lacks.
std::optional<std::string> utf8ToGbk(std::string_view utf8);

enum class NameError {
    None,
    Empty,      // no label
    Dotted,     // the label holds a dot (also a full-width or ideographic one)
    NotLdh,     // not letters, digits and hyphens once converted, or IDNA refuses it
    HyphenEnd,  // a hyphen at either end of the label
    TooLong,    // the A-label is over 63 octets
    Hyphens34,  // "--" in the third and fourth places of a label that is no "xn--" label
    BadALabel,  // an "xn--" label that is no A-label IDNA takes back
};

// A registrable name: one label directly under one of the program's suffixes.
struct DomainName {
    std::string aLabel;       // the label's IDNA2008 A-label, lower-case ASCII ("xn--..." for IDN)
    std::string name;         // aLabel + "." + suffix
    std::string unicodeName;  // the U-label form of `name`, UTF-8 (equals `name` for ASCII)
};

struct NameResult {
    NameError error = NameError::None;
    DomainName domain;  // valid when error is None

    bool ok() const { return error == NameError::None; }
};

// label (UTF-8, one label as the user typed it) + "." + suffix (a display suffix such as
// "com.cn"), converted with IDNA2008 (UTS #46 non-transitional mapping, NFC input).
NameResult makeDomainName(std::string_view labelUtf8, std::string_view suffix);

// The longest text taken as one name before IDNA sees it: a name is at most kMaxNameOctets in
// A-labels, and longer input could only reach that through piles of ignorable characters, so it
// is refused as too long at once (the command does not even send it), keeping IDNA's work
// bounded.
constexpr std::size_t kMaxNameInput = 1024;
constexpr std::size_t kMaxNameOctets = 253;

// Lower-case LDH labels of at most 63 characters joined by single dots, no hyphen at a
// label's end, at most 253 characters in all.
bool isLdhName(std::string_view name);

// The last label of a name or suffix ("cn" of "com.cn"); the whole text when it has no dot.
std::string_view lastLabel(std::string_view name);

// A whole domain name as an operator writes it (UTF-8, any case, U- or A-labels) in its
// lower-case A-label form; nullopt when IDNA refuses it. Used for the overrides file.
std::optional<std::string> normalizeName(std::string_view nameUtf8);

// Why a whole name (as normalizeName() takes it) is not a domain name: a reason code of
// registry/codes.h and the English text for it.
struct NameProblem {
    std::string_view code;  // empty: none, the name converts
    std::string text;
};
NameProblem nameProblem(std::string_view nameUtf8);

// A name as people paste it, in the form the service, the command and the page compare and
// convert: full-width ASCII (U+FF01..U+FF5E) folded to ASCII, the ideographic space to a blank,
// the ideographic and half-width ideographic full stops to ".", blanks around it trimmed, ASCII
// lower case, and a URL ("scheme://user@host:port/path", or "host.tld/path") or an e-mail
// address ("user@host", "mailto:user@host") reduced to its host. The final dot stays (for
// normalizeName() to drop).
struct CanonicalText {
    std::string text;
    std::string_view reducedFrom;  // "url", "email", or empty when nothing was cut away
};
CanonicalText canonicalText(std::string_view input);

// The key under which two spellings of one name are one name: the lower-case A-label form of
// canonicalText(), or the canonical text itself when it is no name.
std::string canonicalKey(std::string_view input);

}  // namespace domainreg::registry
