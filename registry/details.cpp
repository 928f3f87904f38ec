#include "registry/details.h"

#include <algorithm>

#include "registry/asciitext.h"
#include "registry/utf8.h"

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

bool isControl(char c) {
    // Where char is signed, bytes from 0x80 up are negative and would count as below 0x20; the
    // cast keeps UTF-8 text from being taken for control bytes.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
}

// Letters, digits, hyphens and dots, in labels that are not empty.
bool isHostNameText(std::string_view name) {
    const bool ldh = std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    });
    // An empty name would pass these tests, so addNameserver turns it away before calling.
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

std::string_view DetailsCollector::usable(std::string_view text) {
    // Trimming comes first so that a tab at either end does not count as a control byte.
    text = trimBlanks(text);
    if (std::any_of(text.begin(), text.end(), isControl) || !isUtf8(text)) {
        m_malformed = true;
        return {};
    }
    // Text that is merely too long is dropped without marking the record malformed; callers get
    // the same empty view as for blank text.
    return text.size() <= kMaxDetailText ? text : std::string_view();
}

void DetailsCollector::addOnce(std::vector<std::string>& list, std::size_t bound,
                               std::string value) {
    // Repeats and values past the bound are dropped silently and leave m_malformed alone.
    if (list.size() < bound && std::find(list.begin(), list.end(), value) == list.end()) {
        list.push_back(std::move(value));
    }
}

void DetailsCollector::addStatus(std::string_view status) {
    status = usable(status);
    if (status.empty()) {
        return;
    }
    // An EPP spelling becomes the RDAP one, and other text is kept in lower case. "clientHold" and
    // "Client Hold" thus both end as "client hold", stored once.
    if (const auto mapped = rdapStatusForEpp(status)) {
        status = *mapped;
    }
    addOnce(m_details.statuses, kMaxStatuses, asciiLowered(status));
}

void DetailsCollector::addEppStatus(std::string_view epp) {
    // Unlike addStatus, this ignores a value that is not in the table.
    if (const auto mapped = rdapStatusForEpp(trimBlanks(epp))) {
        addOnce(m_details.statuses, kMaxStatuses, std::string(*mapped));
    }
}

void DetailsCollector::addNameserver(std::string_view name) {
    name = usable(name);
    // Dropping the root dot lets addOnce see "ns1.example.net." and "ns1.example.net" as one host,
    // and isHostNameText would refuse it. A lone dot becomes empty and is ignored.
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

void DetailsCollector::setRegistrar(std::string_view name) {
    name = usable(name);
    if (name.empty()) {
        return;
    }
    // The comparison is exact, so names that differ only in case count as a contradiction.
    if (!m_details.registrar.empty() && m_details.registrar != name) {
        m_malformed = true;
        return;
    }
    m_details.registrar = name;
}

void DetailsCollector::setDate(Date which, std::optional<std::int64_t> seconds) {
    // An empty value spoils the whole record, so a date the reply simply lacks must not be passed.
    if (!seconds) {
        m_malformed = true;
        return;
    }
    std::optional<std::int64_t>* const slots[] = {&m_details.registeredAt, &m_details.expiresAt,
                                                  &m_details.updatedAt, &m_details.deletionAt};
    // The numeric value of `which` is the index, so the slots must stand in the order of Date's
    // enumerators.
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
