#pragma once

#include <string_view>

#include "registry/verdict.h"

namespace domainreg::registry {

// The verdict a WHOIS reply (read to the close) gives for `name` (lower-case A-label form):
// "No matching record." is Free; a "Domain Name:" line naming the name (ASCII
// case-insensitive, blanks around the value ignored) is Registered; both at once, neither,
// an empty reply or binary junk is Unknown.
Verdict classifyWhois(std::string_view reply, std::string_view name);

}  // namespace domainreg::registry
