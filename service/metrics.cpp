#include "service/metrics.h"

#include <cstdio>
#include <iterator>

namespace domainreg::service {

namespace {

// Order of the verdict lines in the output. Each value also indexes m_checks, which has four
// slots, so a new verdict needs an entry here and a larger array.
constexpr registry::Verdict kVerdicts[] = {registry::Verdict::Registered, registry::Verdict::Free,
                                           registry::Verdict::Reserved, registry::Verdict::Unknown};

// Registry keys are host names with an optional port; anything else is dropped from a label.
std::string labelValue(const std::string& key) {
    // Quotes, backslashes and line breaks would end or corrupt a quoted label value, so only
    // listed characters pass: "[::1]:43" becomes "::1:43".
    std::string value;
    for (const char c : key) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '.' || c == '-' || c == ':') {
            value += c;
        }
    }
    return value;
}

std::string number(double value) {
    // %g drops trailing zeros, so the bounds come out as "0.001", "2.5" and "10". Its longest
    // result is far below 32 characters.
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

}  // namespace

void Metrics::countCheck(registry::Verdict verdict, std::chrono::steady_clock::duration latency) {
    // Relaxed order is enough because no other data is published through these counters; only the
    // increments must not be lost.
    m_checks[static_cast<std::size_t>(verdict)].fetch_add(1, std::memory_order_relaxed);
    const double seconds = std::chrono::duration<double>(latency).count();
    std::size_t bucket = 0;
    // Finds the first bound that is not below the latency: 0.03 s passes four bounds and lands at
    // index 4 (0.05). A latency equal to a bound stays in that bucket, as "le" requires, and 12 s
    // runs off the end into the +Inf slot.
    while (bucket < kBuckets.size() && seconds > kBuckets[bucket]) {
        ++bucket;
    }
    m_latency[bucket].fetch_add(1, std::memory_order_relaxed);
    // Adds whole microseconds, cutting off the rest: 1500 ns counts as 1. The sum is unsigned, so
    // the latency must not be negative.
    m_latencyMicros.fetch_add(
        std::chrono::duration_cast<std::chrono::microseconds>(latency).count(),
        std::memory_order_relaxed);
}

std::string Metrics::render(const std::map<std::string, registry::RegistryCounters>& registries,
                            std::size_t cacheEntries) const {
    std::string out;
    out += "# HELP domainreg_checks_total Checks answered, by verdict.\n";
    out += "# TYPE domainreg_checks_total counter\n";
    for (const registry::Verdict verdict : kVerdicts) {
        out += "domainreg_checks_total{verdict=\"" + std::string(registry::verdictName(verdict)) +
               "\"} " + std::to_string(m_checks[static_cast<std::size_t>(verdict)].load()) + "\n";
    }
    out += "# HELP domainreg_cache_hits_total Checks answered from the cache.\n";
    out += "# TYPE domainreg_cache_hits_total counter\n";
    out += "domainreg_cache_hits_total " + std::to_string(m_cacheHits.load()) + "\n";
    out += "# HELP domainreg_bulk_names_total Names asked for in bulk requests.\n";
    out += "# TYPE domainreg_bulk_names_total counter\n";
    out += "domainreg_bulk_names_total " + std::to_string(m_bulkNames.load()) + "\n";
    out += "# HELP domainreg_invalid_names_total Names in API requests that cannot be names.\n";
    out += "# TYPE domainreg_invalid_names_total counter\n";
    out += "domainreg_invalid_names_total " + std::to_string(m_invalidNames.load()) + "\n";
    out +=
        "# HELP domainreg_cancelled_names_total Bulk names dropped unasked because their "
        "client went away.\n";
    out += "# TYPE domainreg_cancelled_names_total counter\n";
    out += "domainreg_cancelled_names_total " + std::to_string(m_cancelledNames.load()) + "\n";
    out +=
        "# HELP domainreg_bulk_bodies_refused_total Bulks refused (503) while the request "
        "bodies held were at their bound.\n";
    out += "# TYPE domainreg_bulk_bodies_refused_total counter\n";
    out += "domainreg_bulk_bodies_refused_total " + std::to_string(m_bodiesRefused.load()) + "\n";
    out += "# HELP domainreg_cache_entries Answers held in the cache.\n";
    out += "# TYPE domainreg_cache_entries gauge\n";
    out += "domainreg_cache_entries " + std::to_string(cacheEntries) + "\n";

    out += "# HELP domainreg_registry_requests_total Requests sent to registries, by host.\n";
    out += "# TYPE domainreg_registry_requests_total counter\n";
    for (const auto& [key, counters] : registries) {
        out += "domainreg_registry_requests_total{host=\"" + labelValue(key) + "\"} " +
               std::to_string(counters.requests) + "\n";
    }
    out +=
        "# HELP domainreg_registry_failures_total Lookups whose registry could not be asked "
        "or read, by host.\n";
    out += "# TYPE domainreg_registry_failures_total counter\n";
    for (const auto& [key, counters] : registries) {
        out += "domainreg_registry_failures_total{host=\"" + labelValue(key) + "\"} " +
               std::to_string(counters.failures) + "\n";
    }

    out += "# HELP domainreg_check_duration_seconds Time from request to answer of a check.\n";
    out += "# TYPE domainreg_check_duration_seconds histogram\n";
    unsigned long long cumulative = 0;
    for (std::size_t i = 0; i < kBuckets.size(); ++i) {
        cumulative += m_latency[i].load();
        out += "domainreg_check_duration_seconds_bucket{le=\"" + number(kBuckets[i]) + "\"} " +
               std::to_string(cumulative) + "\n";
    }
    cumulative += m_latency[kBuckets.size()].load();
    out +=
        "domainreg_check_duration_seconds_bucket{le=\"+Inf\"} " + std::to_string(cumulative) + "\n";
    out += "domainreg_check_duration_seconds_sum " + number(m_latencyMicros.load() / 1e6) + "\n";
    out += "domainreg_check_duration_seconds_count " + std::to_string(cumulative) + "\n";
    return out;
}

namespace {

struct SharedSeries {
    const char* name;
    const char* type;
    const char* help;
};
// Rows are matched by position with the values array in renderSharedMetrics, so both must be
// reordered together.
constexpr SharedSeries kSharedSeries[] = {
    {"domainreg_shared_cache_hits_total", "counter", "Local misses answered by the shared cache."},
    {"domainreg_shared_cache_misses_total", "counter",
     "Local misses the shared cache had no answer for."},
    {"domainreg_shared_cache_failures_total", "counter",
     "Attempts to use the shared cache that failed (down, slow, errors)."},
    {"domainreg_shared_cache_breaker_opens_total", "counter",
     "Times the shared cache was left alone after failures."},
    {"domainreg_shared_cache_breaker_open", "gauge", "1 while the shared cache is left alone."},
    {"domainreg_shared_lookups_elsewhere_total", "counter",
     "Checks answered by another instance's registry request."},
};

}  // namespace

std::string renderRoutingMetrics(const registry::Routing& routing) {
    std::string publication;
    for (const char c : routing.bootstrap().publication()) {
        if (c == '"' || c == '\\') {
            publication += '\\';
        }
        publication += c;
    }
    std::size_t routed = 0;
    for (const auto& [suffix, route] : routing.routes()) {
        routed += suffix.find('.') == std::string::npos && route->asks() ? 1 : 0;
    }
    std::string out;
    out +=
        "# HELP domainreg_rdap_bootstrap_info The RDAP bootstrap file in use, by its "
        "publication date.\n";
    out += "# TYPE domainreg_rdap_bootstrap_info gauge\n";
    out += "domainreg_rdap_bootstrap_info{publication=\"" + publication + "\"} 1\n";
    out += "# HELP domainreg_routed_tlds Top-level domains with an RDAP or WHOIS route.\n";
    out += "# TYPE domainreg_routed_tlds gauge\n";
    out += "domainreg_routed_tlds " + std::to_string(routed) + "\n";
    return out;
}

std::string renderSharedMetrics(const registry::SharedStore::Counters& counters,
                                unsigned long long answeredElsewhere) {
    const unsigned long long values[] = {counters.hits,
                                         counters.misses,
                                         counters.failures,
                                         counters.breakerOpens,
                                         counters.breakerOpen ? 1ULL : 0ULL,
                                         answeredElsewhere};
    // Stops the build when a row or a value is added on one side only; it cannot notice two
    // swapped entries.
    static_assert(std::size(values) == std::size(kSharedSeries));
    std::string out;
    for (std::size_t i = 0; i < std::size(kSharedSeries); ++i) {
        const SharedSeries& series = kSharedSeries[i];
        // The std::string comes first because two plain char pointers cannot be joined with +.
        out += std::string("# HELP ") + series.name + " " + series.help + "\n";
        out += std::string("# TYPE ") + series.name + " " + series.type + "\n";
        out += std::string(series.name) + " " + std::to_string(values[i]) + "\n";
    }
    return out;
}

}  // namespace domainreg::service
