#include "registry/engine/waitreports.h"

#include <algorithm>

namespace domainreg::registry {

namespace {

using std::chrono::duration_cast;
using std::chrono::seconds;

// The least wait worth telling a bulk, and the least change of one told.
constexpr seconds kWaitWorthTelling{3};
constexpr seconds kWaitChangeWorthTelling{5};

}  // namespace

seconds bulkWait(std::chrono::milliseconds rest, std::chrono::milliseconds interval,
                 std::span<const std::size_t> laneSizes, std::size_t count) {
    if (count == 0) {
        return seconds{0};
    }
    std::size_t turns = 0;
    for (const std::size_t size : laneSizes) {
        turns += std::min(size, count);
    }
    return std::chrono::ceil<seconds>(rest + interval * static_cast<long long>(turns));
}

void BulkWaitReports::tell(const void* registry, const std::string& host, std::size_t count,
                           seconds wait, Clock::time_point now) {
    if (!m_onWait) {
        return;
    }
    const auto told = m_told.find(registry);
    if (told == m_told.end()) {
        if (count == 0 || wait < kWaitWorthTelling) {
            return;
        }
    } else if (count != 0) {
        const auto expected =
            std::max(told->second.wait - duration_cast<seconds>(now - told->second.at), seconds{0});
        const auto change = wait > expected ? wait - expected : expected - wait;
        if (change < std::max(kWaitChangeWorthTelling, expected / 4)) {
            return;
        }
    }
    if (count == 0) {
        m_told.erase(told);
    } else {
        m_told[registry] = {count, wait, now};
    }
    m_onWait({host, count, wait});
}

}  // namespace domainreg::registry
