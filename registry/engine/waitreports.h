#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <unordered_map>

#include "registry/answers/lookup.h"

// Internal to registry/engine/.
// What the scheduler tells a bulk of the registries its names wait for: how many wait and for
// how long, told when worth it, again when it changes much, and once more when it is over.
namespace domainreg::registry {

// How long the last of `count` names of one bulk waits at a registry that rests for `rest` and
// paces its requests `interval` apart. Slots go round-robin between the lanes (clients) of
// `laneSizes` names each: the bulk's last name goes after as many turns as they give first.
std::chrono::seconds bulkWait(std::chrono::milliseconds rest, std::chrono::milliseconds interval,
                              std::span<const std::size_t> laneSizes, std::size_t count);

// The waits told to one bulk, by registry.
class BulkWaitReports {
public:
    using Clock = std::chrono::steady_clock;

    explicit BulkWaitReports(WaitListener onWait = {}) : m_onWait(std::move(onWait)) {}

    bool listening() const { return static_cast<bool>(m_onWait); }
    void listen(WaitListener onWait) { m_onWait = std::move(onWait); }

    // `count` of the bulk's names wait `wait` for the registry `registry` (its host `host`):
    // told when the wait is worth telling and was not told, or differs much from what the last
    // word makes of it now; a count of 0 ends a wait told.
    void tell(const void* registry, const std::string& host, std::size_t count,
              std::chrono::seconds wait, Clock::time_point now);

private:
    struct Told {
        std::size_t waiting = 0;
        std::chrono::seconds wait{0};
        Clock::time_point at{};
    };

    WaitListener m_onWait;
    std::unordered_map<const void*, Told> m_told;
};

}  // namespace domainreg::registry
