#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <string>

#include "registry/engine/lookupengine.h"
#include "registry/fleet/sharedstore.h"
#include "registry/routing/routes.h"
#include "registry/text/verdict.h"

namespace domainreg::service {

// Counters for /metrics, updated from the server's threads without locks.
class Metrics {
public:
    static constexpr std::array<double, 12> kBuckets = {0.001, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                        0.25,  0.5,   1,    2.5,   5,    10};

    void countCheck(registry::Verdict verdict, std::chrono::steady_clock::duration latency);
    void countCacheHit() { m_cacheHits.fetch_add(1, std::memory_order_relaxed); }
    // Names that came in bulk requests, and names of any API request that could not be names.
    void countBulkNames(std::size_t names) {
        m_bulkNames.fetch_add(names, std::memory_order_relaxed);
    }
    void countInvalidName() { m_invalidNames.fetch_add(1, std::memory_order_relaxed); }
    // Bulk names dropped unanswered because their client went away (no check was made).
    void countCancelled(std::size_t names) {
        m_cancelledNames.fetch_add(names, std::memory_order_relaxed);
    }
    // Bulks refused because the bodies held at once were at their bound.
    void countBodyRefused() { m_bodiesRefused.fetch_add(1, std::memory_order_relaxed); }

    // The Prometheus text exposition of everything counted so far.
    std::string render(const std::map<std::string, registry::RegistryCounters>& registries,
                       std::size_t cacheEntries) const;

private:
    std::array<std::atomic<unsigned long long>, 4> m_checks{};  // by Verdict
    std::atomic<unsigned long long> m_cacheHits{0};
    std::atomic<unsigned long long> m_bulkNames{0};
    std::atomic<unsigned long long> m_invalidNames{0};
    std::atomic<unsigned long long> m_cancelledNames{0};
    std::atomic<unsigned long long> m_bodiesRefused{0};
    std::array<std::atomic<unsigned long long>, kBuckets.size() + 1> m_latency{};  // +Inf last
    std::atomic<unsigned long long> m_latencyMicros{0};
};

// The shared cache's part of /metrics: hits, misses, failures, breaker, answers another
// instance's registry request gave.
// The routing tables in use: the RDAP bootstrap file's publication date, and how many TLDs
// have a route.
std::string renderRoutingMetrics(const registry::Routing& routing);

std::string renderSharedMetrics(const registry::SharedStore::Counters& counters,
                                unsigned long long answeredElsewhere);

}  // namespace domainreg::service
