#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "registry/text/verdict.h"

namespace domainreg::registry {

// Bounds on what is kept of one reply's details; what lies beyond them is dropped, never the
// verdict.
inline constexpr std::size_t kMaxStatuses = 16;
inline constexpr std::size_t kMaxNameservers = 16;
inline constexpr std::size_t kMaxDetailText = 255;  // bytes of one status, registrar or name
// RDAP only: events and entities read (nested entities count too), and how deep entities may
// nest inside each other; those beyond are passed over unread.
inline constexpr std::size_t kMaxEvents = 32;
inline constexpr std::size_t kMaxEntities = 32;
inline constexpr std::size_t kMaxEntityDepth = 4;

// What a registry's reply says about a registered or reserved name beyond the verdict. Every
// field is absent unless the reply held it; nothing is guessed.
struct DomainDetails {
    // RDAP status values, lower case with blanks ("client transfer prohibited"); EPP values of
    // WHOIS replies mapped to the same spelling.
    std::vector<std::string> statuses;
    // Seconds since 1970-01-01 UTC.
    std::optional<std::int64_t> registeredAt;
    std::optional<std::int64_t> expiresAt;
    std::optional<std::int64_t> updatedAt;
    std::optional<std::int64_t> deletionAt;  // RDAP "deletion" event
    std::string registrar;
    std::vector<std::string> nameservers;  // lower case

    bool empty() const {
        return statuses.empty() && !registeredAt && !expiresAt && !updatedAt && !deletionAt &&
               registrar.empty() && nameservers.empty();
    }
    bool operator==(const DomainDetails&) const = default;
};

// What one reading of a registry's reply gives: the verdict, and the details when the verdict
// is Registered or Reserved (empty otherwise).
struct Classification {
    Verdict verdict = Verdict::Unknown;
    DomainDetails details;
};

// An EPP status value ("clientTransferProhibited", any case) in RDAP spelling ("client
// transfer prohibited"); nullopt for a value EPP does not define.
std::optional<std::string_view> rdapStatusForEpp(std::string_view epp);
// The RDAP spelling of every EPP status value, in the table's order.
std::vector<std::string_view> mappedRdapStatuses();

// Collects details while a reply is read: values past the bounds, empty or over
// kMaxDetailText bytes are left out and repeated list values kept once; anything malformed
// (a value of the wrong kind, a date that cannot be read, a C0 or C1 control character, two
// different values for one field) drops every detail.
class DetailsCollector {
public:
    enum class Date { Registered, Expires, Updated, Deletion };

    // An RDAP status ("Client Transfer Prohibited" or an EPP value) in RDAP spelling.
    void addStatus(std::string_view status);
    // An EPP status value; one EPP does not define is left out.
    void addEppStatus(std::string_view epp);
    // A host name; lower-cased, without a final dot; a name that is not letters, digits,
    // hyphens and dots, or has an empty label, is malformed.
    void addNameserver(std::string_view name);
    void setRegistrar(std::string_view name);
    void setDate(Date which, std::optional<std::int64_t> seconds);
    void setMalformed() { m_malformed = true; }
    bool malformed() const { return m_malformed; }

    // The details, or none at all when something was malformed.
    DomainDetails take();

private:
    // Blanks trimmed, bidirectional controls, line and paragraph separators and zero-width
    // characters removed; empty (and malformed) for a C0 or C1 control, DEL or text that is
    // not UTF-8; empty when the value is left out (over kMaxDetailText bytes).
    std::string usable(std::string_view text);
    void addOnce(std::vector<std::string>& list, std::size_t bound, std::string value);

    DomainDetails m_details;
    bool m_malformed = false;
};

}  // namespace domainreg::registry
