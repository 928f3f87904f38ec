#pragma once

#include <string_view>

#include "registry/details.h"

namespace domainreg::registry {

// Phrases of CNNIC's answers for names it will not register, matched without regard to ASCII
// case anywhere inside a line.
inline constexpr std::string_view kReservedPhrases[] = {
    "the domain you want to register is reserved",
    "the domain you requested is in the reserved list",
    "the domain you requested is prohibited",
};

// The verdict a WHOIS reply (read to the close) gives for `name` (lower-case A-label form),
// with the domain's details, read in one pass: "No matching record." is Free; a "Domain Name:"
// line naming the name (ASCII case-insensitive, blanks around the value ignored) is Registered;
// a line holding one of kReservedPhrases is Reserved; more than one of these, none, an empty
// reply or binary junk is Unknown.
//
// Details of a Registered or Reserved answer, in CNNIC's format: "Domain Status:" (EPP values in
// RDAP spelling; values EPP does not define are left out), "Registration Time:" and
// "Expiration Time:" (Beijing time, UTC+8, without a zone), "Sponsoring Registrar:" and
// "Name Server:" (lower case). Bounds and what counts as malformed: DetailsCollector.
Classification classifyWhois(std::string_view reply, std::string_view name);

}  // namespace domainreg::registry
