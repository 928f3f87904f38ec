#include "registry/text/names.h"

#include <iconv.h>
#include <idn2.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>

#include "core/asciitext.h"
#include "registry/text/utf8.h"

namespace domainreg::registry {

namespace {

// One iconv descriptor per thread and direction: a descriptor keeps shift state and must not
// be shared, and opening one per call costs more than the conversion.
class Converter {
public:
    Converter(const char* to, const char* from) : m_cd(iconv_open(to, from)) {}
    ~Converter() {
        if (valid()) {
            iconv_close(m_cd);
        }
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    // The whole input converted, or nullopt at the first invalid, incomplete or unmappable
    // sequence.
    std::optional<std::string> convert(std::string_view input) {
        if (!valid()) {
            return std::nullopt;
        }
        iconv(m_cd, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
        std::string out(input.size() * 2 + 16, '\0');
        char* in = const_cast<char*>(input.data());  // iconv's signature; it does not write
        std::size_t inLeft = input.size();
        std::size_t done = 0;
        while (inLeft > 0) {
            char* outPtr = out.data() + done;
            std::size_t outLeft = out.size() - done;
            const std::size_t rc = iconv(m_cd, &in, &inLeft, &outPtr, &outLeft);
            const int error = errno;
            done = out.size() - outLeft;
            if (rc == 0) {
                break;
            }
            if (rc != static_cast<std::size_t>(-1) || error != E2BIG) {
                return std::nullopt;  // EILSEQ, EINVAL (cut short) or a lossy conversion
            }
            out.resize(out.size() * 2);
        }
        out.resize(done);
        return out;
    }

private:
    bool valid() const { return m_cd != reinterpret_cast<iconv_t>(-1); }

    iconv_t m_cd;
};

// The dots UTS #46 treats as label separators.
constexpr std::array<std::string_view, 4> kDots = {".", "\xE3\x80\x82", "\xEF\xBC\x8E",
                                                   "\xEF\xBD\xA1"};

// Longer input cannot make a label of at most 63 octets without piles of ignorable
// characters; refusing it early keeps the IDNA work bounded.
constexpr std::size_t kMaxLabelInput = 1024;
constexpr std::size_t kMaxLabelOctets = 63;

constexpr int kIdnaFlags = IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT;

struct IdnFree {
    void operator()(char* p) const { idn2_free(p); }
};
using IdnString = std::unique_ptr<char, IdnFree>;

bool holdsDot(std::string_view text) {
    for (const std::string_view dot : kDots) {
        if (text.find(dot) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

NameError fromIdnError(int rc) {
    switch (rc) {
        case IDN2_HYPHEN_STARTEND:
            return NameError::HyphenEnd;
        case IDN2_TOO_BIG_LABEL:
        case IDN2_TOO_BIG_DOMAIN:
        case IDN2_PUNYCODE_BIG_OUTPUT:  // the encoded label outgrew libidn2's 63-octet buffer
            return NameError::TooLong;
        case IDN2_DOT_IN_LABEL:
            return NameError::Dotted;
        case IDN2_2HYPHEN:
            return NameError::Hyphens34;
        default:
            return NameError::NotLdh;
    }
}

struct LabelResult {
    NameError error = NameError::None;
    std::string aLabel;
    std::string uLabel;
};

// A label of letters, digits and inner hyphens that IDNA would only lower-case, lower-cased;
// nullopt for anything else, "--" in the third and fourth places (A-labels) included.
std::optional<std::string> plainAsciiLabel(std::string_view label) {
    if (label.empty() || label.size() > kMaxLabelOctets || label.front() == '-' ||
        label.back() == '-' || (label.size() >= 4 && label[2] == '-' && label[3] == '-')) {
        return std::nullopt;
    }
    std::string lower(label);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        } else if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
            return std::nullopt;
        }
    }
    return lower;
}

// One label (no separator dots) to its checked A-label and its U-label.
LabelResult convertLabel(std::string_view label) {
    if (auto plain = plainAsciiLabel(label)) {
        std::string uLabel = *plain;
        return {NameError::None, std::move(*plain), std::move(uLabel)};
    }
    if (label.empty()) {
        return {NameError::Empty, {}, {}};
    }
    if (holdsDot(label)) {
        return {NameError::Dotted, {}, {}};
    }
    if (label.size() > kMaxLabelInput) {
        return {NameError::TooLong, {}, {}};
    }
    if (label.find('\0') != std::string_view::npos) {
        return {NameError::NotLdh, {}, {}};  // libidn2 reads C strings
    }
    // "--" in the third and fourth places is kept for A-labels ("xn--"); any other such
    // ASCII label is reserved.
    const bool hyphens34 = label.size() >= 4 && label[2] == '-' && label[3] == '-';
    const bool aLabelPrefix =
        hyphens34 && (label[0] == 'x' || label[0] == 'X') && (label[1] == 'n' || label[1] == 'N');
    if (hyphens34 && !aLabelPrefix &&
        std::all_of(label.begin(), label.end(), [](char c) { return (c & 0x80) == 0; })) {
        return {NameError::Hyphens34, {}, {}};
    }
    const std::string input(label);
    char* rawAscii = nullptr;
    const int rc = idn2_to_ascii_8z(input.c_str(), &rawAscii, kIdnaFlags);
    const IdnString ascii(rawAscii);
    if (rc != IDN2_OK || !ascii) {
        const NameError error = fromIdnError(rc);
        return {aLabelPrefix && error == NameError::NotLdh ? NameError::BadALabel : error, {}, {}};
    }
    std::string aLabel(ascii.get());
    if (aLabel.empty()) {
        return {NameError::Empty, {}, {}};  // only characters the mapping drops
    }
    for (const char c : aLabel) {
        if (c == '.') {
            return {NameError::Dotted, {}, {}};
        }
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
            return {NameError::NotLdh, {}, {}};
        }
    }
    if (aLabel.front() == '-' || aLabel.back() == '-') {
        return {NameError::HyphenEnd, {}, {}};
    }
    if (aLabel.size() > kMaxLabelOctets) {
        return {NameError::TooLong, {}, {}};
    }
    char* rawUnicode = nullptr;
    const int back = idn2_to_unicode_8z8z(aLabel.c_str(), &rawUnicode, 0);
    const IdnString unicode(rawUnicode);
    if (back != IDN2_OK || !unicode) {
        return {NameError::BadALabel, {}, {}};
    }
    // libidn2 takes some typed A-labels whose U-label it refuses itself; such a label is not
    // a name anyone can register.
    char* rawAgain = nullptr;
    const int again = idn2_to_ascii_8z(unicode.get(), &rawAgain, kIdnaFlags);
    const IdnString asciiAgain(rawAgain);
    if (again != IDN2_OK || !asciiAgain || aLabel != asciiAgain.get()) {
        return {NameError::BadALabel, {}, {}};
    }
    return {NameError::None, std::move(aLabel), std::string(unicode.get())};
}

// The first separator dot at or after `from`: its position and length.
std::pair<std::size_t, std::size_t> findDot(std::string_view text, std::size_t from) {
    std::pair<std::size_t, std::size_t> best{std::string_view::npos, 0};
    for (const std::string_view dot : kDots) {
        const std::size_t at = text.find(dot, from);
        if (at < best.first) {
            best = {at, dot.size()};
        }
    }
    return best;
}

// The reason code and text of each label error.
struct LabelProblem {
    NameError error;
    std::string_view code;
    std::string_view text;
};
constexpr LabelProblem kLabelProblems[] = {
    {NameError::Empty, "empty-label", "not a domain name: a label is empty"},
    {NameError::Dotted, "empty-label", "not a domain name: a label is empty"},
    {NameError::TooLong, "label-too-long", "not a domain name: a label is over 63 octets"},
    {NameError::HyphenEnd, "hyphen-edge",
     "not a domain name: a label starts or ends with a hyphen"},
    {NameError::Hyphens34, "hyphen-3-4",
     "not a domain name: a label has \"--\" in its third and fourth places but is no \"xn--\" "
     "label"},
    {NameError::BadALabel, "invalid-a-label",
     "not a domain name: an \"xn--\" label is no valid A-label"},
    {NameError::NotLdh, "disallowed-character",
     "not a domain name: a character is refused by IDNA"},
};

// Full-width forms folded to ASCII, the ideographic space to a blank and the ideographic full
// stops to "."; everything else as it is.
std::string foldWidths(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        if (i + 2 < text.size() && (b0 == 0xEF || b0 == 0xE3)) {
            const auto b1 = static_cast<unsigned char>(text[i + 1]);
            const auto b2 = static_cast<unsigned char>(text[i + 2]);
            const unsigned code = ((b0 & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
            char folded = 0;
            if (code >= 0xFF01 && code <= 0xFF5E) {
                folded = static_cast<char>(code - 0xFF01 + 0x21);
            } else if (code == 0x3000) {
                folded = ' ';
            } else if (code == 0x3002 || code == 0xFF61) {
                folded = '.';
            }
            if (folded != 0 && (b1 & 0xC0) == 0x80 && (b2 & 0xC0) == 0x80) {
                out += folded;
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

bool isSchemeText(std::string_view scheme) {
    if (scheme.empty() || !((scheme[0] >= 'a' && scheme[0] <= 'z'))) {
        return false;
    }
    return std::all_of(scheme.begin(), scheme.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    });
}

// The host of a URL's authority: no user, no port.
std::string_view hostOfAuthority(std::string_view authority) {
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    const std::size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos && authority.find(']') == std::string_view::npos &&
        std::all_of(authority.begin() + colon + 1, authority.end(),
                    [](char c) { return c >= '0' && c <= '9'; })) {
        authority = authority.substr(0, colon);
    }
    return authority;
}

}  // namespace

// GBK and UTF-8 both write ASCII as ASCII: such text needs no conversion.
std::optional<std::string> gbkToUtf8(std::string_view gbk) {
    if (isAscii(gbk)) {
        return std::string(gbk);
    }
    thread_local Converter converter("UTF-8", "GBK");
    return converter.convert(gbk);
}

std::optional<std::string> utf8ToGbk(std::string_view utf8) {
    if (isAscii(utf8)) {
        return std::string(utf8);
    }
    thread_local Converter converter("GBK", "UTF-8");
    return converter.convert(utf8);
}

NameResult makeDomainName(std::string_view labelUtf8, std::string_view suffix) {
    LabelResult label = convertLabel(labelUtf8);
    if (label.error != NameError::None) {
        return {label.error, {}};
    }
    NameResult result;
    result.domain.name = label.aLabel + "." + std::string(suffix);
    result.domain.unicodeName = label.uLabel + "." + std::string(suffix);
    result.domain.aLabel = std::move(label.aLabel);
    return result;
}

std::optional<std::string> normalizeName(std::string_view nameUtf8) {
    if (nameUtf8.size() > kMaxNameInput) {
        return std::nullopt;
    }
    if (nameUtf8.ends_with('.')) {
        nameUtf8.remove_suffix(1);  // the root's dot
    }
    // Label by label, so that each gets exactly the checks a typed label gets.
    std::string out;
    for (std::size_t start = 0;;) {
        const auto [dot, dotLength] = findDot(nameUtf8, start);
        const LabelResult label = convertLabel(nameUtf8.substr(start, dot - start));
        if (label.error != NameError::None) {
            return std::nullopt;
        }
        out += label.aLabel;
        if (out.size() > kMaxNameOctets) {
            return std::nullopt;
        }
        if (dot == std::string_view::npos) {
            return out;
        }
        out += '.';
        start = dot + dotLength;
    }
}

NameProblem nameProblem(std::string_view nameUtf8) {
    if (!isUtf8(nameUtf8)) {
        return {"not-utf8", "the name is not UTF-8"};
    }
    if (nameUtf8.find_first_not_of(" \t\r\n") == std::string_view::npos) {
        return {"empty-name", "the name is empty"};
    }
    if (nameUtf8.ends_with('.')) {
        nameUtf8.remove_suffix(1);
    }
    const NameProblem tooLong{"name-too-long", "the name is over 253 octets"};
    if (nameUtf8.size() > kMaxNameInput) {
        return tooLong;
    }
    std::size_t octets = 0;
    NameProblem first;  // the first label's problem; a name too long overall is said first
    for (std::size_t start = 0;;) {
        const auto [dot, dotLength] = findDot(nameUtf8, start);
        const LabelResult label = convertLabel(nameUtf8.substr(start, dot - start));
        if (label.error != NameError::None && first.code.empty()) {
            for (const LabelProblem& row : kLabelProblems) {
                if (row.error == label.error) {
                    first = {row.code, std::string(row.text)};
                }
            }
        }
        octets += label.error == NameError::None ? label.aLabel.size()
                                                 : std::min(dot, nameUtf8.size()) - start;
        if (dot == std::string_view::npos) {
            break;
        }
        ++octets;
        start = dot + dotLength;
    }
    if (octets > kMaxNameOctets) {
        return tooLong;
    }
    return first;
}

CanonicalText canonicalText(std::string_view input) {
    CanonicalText out;
    std::string text = asciiLowered(foldWidths(input));
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return out;
    }
    text = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
    std::string_view view = text;
    if (view.starts_with("mailto:")) {
        view.remove_prefix(7);
        out.reducedFrom = "email";
    }
    if (const std::size_t scheme = view.find("://");
        scheme != std::string_view::npos && isSchemeText(view.substr(0, scheme))) {
        const std::string_view rest = view.substr(scheme + 3);
        out.text = hostOfAuthority(rest.substr(0, rest.find_first_of("/?#")));
        out.reducedFrom = "url";
        return out;
    }
    if (const std::size_t at = view.rfind('@'); at != std::string_view::npos) {
        out.text = view.substr(at + 1);
        out.reducedFrom = "email";
        return out;
    }
    if (const std::size_t cut = view.find_first_of("/?#"); cut != std::string_view::npos) {
        const std::string_view host = view.substr(0, cut);
        if (host.find('.') != std::string_view::npos) {
            out.text = hostOfAuthority(host);
            out.reducedFrom = "url";
            return out;
        }
    }
    out.text = view;
    return out;
}

std::string canonicalKey(std::string_view input) {
    CanonicalText canonical = canonicalText(input);
    if (auto name = normalizeName(canonical.text)) {
        return std::move(*name);
    }
    return std::move(canonical.text);
}

std::string_view lastLabel(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

bool isLdhName(std::string_view name) {
    if (name.empty() || name.size() > 253) {
        return false;
    }
    for (std::size_t start = 0;;) {
        const std::size_t dot = name.find('.', start);
        const std::string_view label = name.substr(start, dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-' ||
            !std::all_of(label.begin(), label.end(), [](char c) {
                return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
            })) {
            return false;
        }
        if (dot == std::string_view::npos) {
            return true;
        }
        start = dot + 1;
    }
}

}  // namespace domainreg::registry
