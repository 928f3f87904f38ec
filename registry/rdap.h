#pragma once

#include <string_view>

#include "registry/verdict.h"

namespace domainreg::registry {

// The verdict an RDAP domain query's final answer gives for `name` (lower-case A-label form):
// 200 with a domain object whose ldhName equals the name (ASCII case-insensitive) is
// Registered, 404 is Free, everything else (other statuses, a body that is not a JSON object,
// another object class, another name, no ldhName, nesting deeper than a small bound) is
// Unknown. Redirects and rate limits are handled before this.
Verdict classifyRdap(long status, std::string_view body, std::string_view name);

}  // namespace domainreg::registry
