#pragma once

#include <string>
#include <string_view>

#include "registry/protocol/details.h"
#include "registry/protocol/whoisprofiles.h"

namespace domainreg::registry {

// What one WHOIS reply (read to the close) says, read with its registry's profile.
struct WhoisReading {
    Classification classification;
    // The server refused to answer for being asked too often: a rate-limit phrase of the
    // profile in the reply's first lines, and nothing that answers.
    bool rateLimited = false;
    // Unknown: why, naming the server.
    std::string reason;
};

// Reads `reply` for `name` (lower-case A-label form) by `profile`, in one pass, after
// converting it from the profile's character set to UTF-8:
// - a line holding a not-found phrase makes it Free, a reserved phrase Reserved, a name key
//   whose value names the name (ASCII case-insensitive, or its U-label) Registered;
// - where the profile says its free and reserved replies name the domain, such a marker wins
//   over the name line (never Registered); otherwise more than one of these is Unknown;
// - none of them, an empty reply, control bytes or text the character set cannot hold is
//   Unknown, with a reason naming `server`.
// Details (statuses in RDAP spelling, dates in UTC, registrar, name servers) come with a
// Registered or Reserved verdict; DetailsCollector bounds and checks them.
WhoisReading readWhois(std::string_view reply, std::string_view name, const WhoisProfile& profile,
                       std::string_view server = {});

// readWhois with the profile of the name's registry (by its last label).
Classification classifyWhois(std::string_view reply, std::string_view name);

}  // namespace domainreg::registry
