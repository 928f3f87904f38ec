#pragma once

#include <string_view>

#include "registry/protocol/details.h"

namespace domainreg::registry {

// The verdict an RDAP domain query's final answer gives for `name` (lower-case A-label form),
// with the domain's details, read in one pass: 200 with a domain object whose ldhName equals
// the name (ASCII case-insensitive) is Registered, 404 is Free, everything else (other
// statuses, a body that is not a JSON object, another object class, another name, no ldhName,
// objectClassName or ldhName given twice with different values, nesting deeper than a small
// bound) is Unknown. Redirects and rate limits are handled before this.
//
// Details of a Registered answer, from the domain object's own members: "status" (lower case),
// the "events" registration, expiration, last changed and deletion (RFC 3339, to UTC), the vCard
// "fn" of an entity with the role "registrar" (entities may nest; of several, the one whose
// roles include "sponsor" when exactly one name has it, else the name they all share, else
// none) and the name servers' "ldhName" (lower case). Bounds and what counts as malformed:
// DetailsCollector and details.h.
Classification classifyRdap(long status, std::string_view body, std::string_view name);

}  // namespace domainreg::registry
