// Resident memory per cached answer: VmRSS of this process before and after one million
// answers are stored in the service's answer cache, names shaped like the ones users check.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "bench/goals.h"
#include "registry/cache.h"

using namespace domainreg;
using namespace domainreg::bench;

namespace {

constexpr std::size_t kEntries = 1000000;
constexpr double kLimitBytes = 256;

// Suffixes as the window offers them, most common first.
constexpr const char* kSuffixes[] = {"com", "com", "com", "net", "org", "cn", "com.cn", "info"};
constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";

long residentKiB() {
    return domainreg::bench::statusKiB("VmRSS");
}

// A small fixed-seed generator, so every run stores the same names.
struct Random {
    std::uint64_t state = 0x9e3779b97f4a7c15ULL;
    std::uint32_t next(std::uint32_t bound) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<std::uint32_t>(state % bound);
    }
};

// Name `index`: a label of 4 to 18 characters (one in ten an IDN A-label, "xn--" and 6 to 14
// more), made unique by the index's digits, and a suffix.
void makeName(Random& random, std::size_t index, std::string& name) {
    name.clear();
    const bool idn = random.next(10) == 0;
    if (idn) {
        name = "xn--";
    }
    const std::uint32_t length = idn ? 6 + random.next(9) : 4 + random.next(15);
    for (std::uint32_t i = 0; i < length; ++i) {
        name += kLetters[random.next(sizeof kLetters - 1)];
    }
    name += std::to_string(index % 1000);
    name += '-';
    name += std::to_string(index / 1000);
    name += '.';
    name += kSuffixes[random.next(std::size(kSuffixes))];
}

}  // namespace

int main() {
    const auto now = registry::AnswerCache::Clock::now();
    registry::AnswerCache cache(kEntries, std::chrono::hours(1), std::chrono::minutes(5));
    Random random;
    std::string name;
    name.reserve(64);
    const long before = residentKiB();
    std::size_t nameBytes = 0;
    for (std::size_t i = 0; i < kEntries; ++i) {
        makeName(random, i, name);
        nameBytes += name.size();
        cache.store(name, i % 3 == 0 ? registry::Verdict::Registered : registry::Verdict::Free,
                    now);
    }
    const long after = residentKiB();
    if (before < 0 || after < 0 || cache.size() != kEntries) {
        std::printf("GOAL 5  %zu of %zu answers stored; no figure\n", cache.size(), kEntries);
        return 1;
    }
    const double perEntry = static_cast<double>(after - before) * 1024 / kEntries;
    std::printf("VmRSS %ld KiB empty, %ld KiB with %zu answers; names %.1f bytes on average\n",
                before, after, kEntries, static_cast<double>(nameBytes) / kEntries);
    return reportFigure("5  resident memory per cached answer at 1 000 000", perEntry, " B",
                        Bound::AtMost, kLimitBytes)
               ? 0
               : 1;
}
