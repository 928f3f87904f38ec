#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "registry/protocol/details.h"
#include "registry/routing/routes.h"
#include "registry/text/verdict.h"

// One lookup as its askers see it: the name and who asks, the answer, and the waits a bulk is
// told of. The engine answers these; the fleet, the service and the command pass them on.
namespace domainreg::registry {

// A registry making a bulk's names wait: its pace, or a Retry-After it asked for.
struct RegistryWait {
    std::string registry;             // the host asked
    std::size_t waiting = 0;          // the bulk's names queued for it; 0: the wait is over
    std::chrono::seconds seconds{0};  // until the last of them is expected to be sent
};

// Told on the engine's thread; it must not block.
using WaitListener = std::function<void(const RegistryWait&)>;

struct LookupResult {
    Verdict verdict = Verdict::Unknown;
    const char* source = "rdap";  // "rdap" or "whois"; "none": the registry has no service
    std::string registry;         // the route's registry key
    std::string detail;           // why the answer is unknown, for the log
    std::string_view reasonCode;  // unknown only, where the engine knows a code (static text)
    // Unknown only: how long the registry asked not to be asked again (0 when it did not).
    std::chrono::seconds retryAfter{0};
    DomainDetails details;  // registered or reserved only, where the reply held them
    std::string host;       // the registry host asked (RDAP: the host of the last URL asked)
    // When the registry answered; for Unknown, when the engine gave up on it.
    std::chrono::system_clock::time_point checkedAt{};
};

// One name to look up, with who asks for it.
struct LookupRequest {
    std::string name;    // lower-case A-label form
    std::string suffix;  // the route's suffix
    // The asking client's address: registry slots are handed out round-robin between clients,
    // and each client's queued names are counted.
    std::string client;
    // A bulk name waits in its registry's queue for as long as `cancelled` stays false; the
    // lookup limit then applies to each registry attempt, and a registry's rate-limit answer
    // puts it back in the queue, however often. A single check (bulk false) keeps its
    // whole-lookup limit from arrival and gets Unknown at once on a rate limit.
    bool bulk = false;
    // Set by the caller when the client has gone away: a name still queued is dropped without
    // any registry request, and one in flight is not waited for; both are answered Unknown
    // ("cancelled") within a fraction of a second. May be null.
    std::shared_ptr<const std::atomic<bool>> cancelled;
    // Bulk only: attempts spent before.
    int attempts = 0;
    // Bulk only: told when a registry's pace or back-off makes the bulk's names wait, when
    // that wait changes much and when it ends. Held once per `cancelled` flag (one per bulk).
    WaitListener onWait{};
    // Where the name is asked, as resolved with it; null: the suffix's route at arrival.
    std::shared_ptr<const Route> route = nullptr;
};

// Called once per lookup, on the engine's thread. It must not block.
using LookupCallback = std::function<void(const LookupResult&)>;

}  // namespace domainreg::registry
