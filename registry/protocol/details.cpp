#include "registry/protocol/details.h"

#include <algorithm>

#include "core/asciitext.h"
#include "registry/text/utf8.h"

namespace domainreg::registry {

namespace {

struct StatusName {
    std::string_view epp;
    std::string_view rdap;
};

// EPP domain status values (the domain mapping and the redemption grace period extension) and
// their RDAP spelling.
constexpr StatusName kStatusNames[] = {
    {"ok", "active"},
    {"inactive", "inactive"},
    {"linked", "associated"},
    {"clientDeleteProhibited", "client delete prohibited"},
    {"clientHold", "client hold"},
    {"clientRenewProhibited", "client renew prohibited"},
    {"clientTransferProhibited", "client transfer prohibited"},
    {"clientUpdateProhibited", "client update prohibited"},
    {"serverDeleteProhibited", "server delete prohibited"},
    {"serverHold", "server hold"},
    {"serverRenewProhibited", "server renew prohibited"},
    {"serverTransferProhibited", "server transfer prohibited"},
    {"serverUpdateProhibited", "server update prohibited"},
    {"pendingCreate", "pending create"},
    {"pendingDelete", "pending delete"},
    {"pendingRenew", "pending renew"},
    {"pendingTransfer", "pending transfer"},
    {"pendingUpdate", "pending update"},
    {"pendingRestore", "pending restore"},
    {"addPeriod", "add period"},
    {"autoRenewPeriod", "auto renew period"},
    {"renewPeriod", "renew period"},
    {"transferPeriod", "transfer period"},
    {"redemptionPeriod", "redemption period"},
};

// Code points of registry text that could hide or reorder what a reader sees: C0 and C1
// controls and DEL make a value malformed; bidirectional controls, line and paragraph
// separators and zero-width characters are removed from it.
bool isControlPoint(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

bool isInvisiblePoint(char32_t c) {
    return c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069) || c == 0x2028 || c == 0x2029 ||
           (c >= 0x200B && c <= 0x200D) || c == 0x2060 || c == 0xFEFF;
}

// The code point of the well-formed UTF-8 sequence at `at`, which moves past it.
char32_t nextPoint(std::string_view text, std::size_t& at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        c = (c << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3F);
    }
    at += length;
    return c;
}

// Letters, digits, hyphens and dots, in labels that are not empty.
bool isHostNameText(std::string_view name) {
    const bool ldh = std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    });
    return ldh && !name.starts_with('.') && !name.ends_with('.') &&
           name.find("..") == std::string_view::npos;
}

}  // namespace

std::optional<std::string_view> rdapStatusForEpp(std::string_view epp) {
    for (const StatusName& entry : kStatusNames) {
        if (equalsIgnoringAsciiCase(entry.epp, epp)) {
            return entry.rdap;
        }
    }
    return std::nullopt;
}

std::vector<std::string_view> mappedRdapStatuses() {
    std::vector<std::string_view> out;
    for (const StatusName& entry : kStatusNames) {
        out.push_back(entry.rdap);
    }
    return out;
}

std::string DetailsCollector::usable(std::string_view text) {
    text = trimBlanks(text);
    if (!isUtf8(text)) {
        m_malformed = true;
        return {};
    }
    std::string kept;
    kept.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t from = at;
        const char32_t c = nextPoint(text, at);
        if (isControlPoint(c)) {
            m_malformed = true;
            return {};
        }
        if (!isInvisiblePoint(c)) {
            kept.append(text.substr(from, at - from));
        }
    }
    const std::string_view trimmed = trimBlanks(kept);
    return trimmed.size() <= kMaxDetailText ? std::string(trimmed) : std::string();
}

void DetailsCollector::addOnce(std::vector<std::string>& list, std::size_t bound,
                               std::string value) {
    if (list.size() < bound && std::find(list.begin(), list.end(), value) == list.end()) {
        list.push_back(std::move(value));
    }
}

void DetailsCollector::addStatus(std::string_view text) {
    const std::string kept = usable(text);
    std::string_view status = kept;
    if (status.empty()) {
        return;
    }
    if (const auto mapped = rdapStatusForEpp(status)) {
        status = *mapped;
    }
    addOnce(m_details.statuses, kMaxStatuses, asciiLowered(status));
}

void DetailsCollector::addEppStatus(std::string_view epp) {
    if (const auto mapped = rdapStatusForEpp(trimBlanks(epp))) {
        addOnce(m_details.statuses, kMaxStatuses, std::string(*mapped));
    }
}

void DetailsCollector::addNameserver(std::string_view text) {
    // A host name is ASCII as the reply writes it. Taking an invisible character out of one
    // would join its two sides into a name the reply never held, so such a name is no host
    // name, as any other non-ASCII one is.
    if (!isAscii(text)) {
        m_malformed = true;
        return;
    }
    const std::string kept = usable(text);
    std::string_view name = kept;
    if (name.ends_with('.')) {
        name.remove_suffix(1);
    }
    if (name.empty()) {
        return;
    }
    std::string lowered = asciiLowered(name);
    if (!isHostNameText(lowered)) {
        m_malformed = true;
        return;
    }
    addOnce(m_details.nameservers, kMaxNameservers, std::move(lowered));
}

void DetailsCollector::setRegistrar(std::string_view text) {
    const std::string name = usable(text);
    if (name.empty()) {
        return;
    }
    if (!m_details.registrar.empty() && m_details.registrar != name) {
        m_malformed = true;
        return;
    }
    m_details.registrar = name;
}

void DetailsCollector::setDate(Date which, std::optional<std::int64_t> seconds) {
    if (!seconds) {
        m_malformed = true;
        return;
    }
    std::optional<std::int64_t>* const slots[] = {&m_details.registeredAt, &m_details.expiresAt,
                                                  &m_details.updatedAt, &m_details.deletionAt};
    std::optional<std::int64_t>& slot = *slots[static_cast<int>(which)];
    if (slot && *slot != *seconds) {
        m_malformed = true;
        return;
    }
    slot = seconds;
}

DomainDetails DetailsCollector::take() {
    if (m_malformed) {
        return {};
    }
    return std::move(m_details);
}

}  // namespace domainreg::registry
