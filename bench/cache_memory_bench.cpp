// Resident memory per cached answer: VmRSS of a fresh child process before and after one
// million answers are stored in the service's answer cache, names shaped like the ones users
// check; once with the verdict alone and once with typical details (3 statuses, 3 dates, a
// registrar, 2 name servers and the registry's host).

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/goals.h"
#include "registry/answers/cache.h"
#include "registry/routing/routes.h"

using namespace domainreg;
using namespace domainreg::bench;

namespace {

constexpr std::size_t kEntries = 1000000;
constexpr double kLimitBytes = 256;
constexpr double kLimitBytesWithDetails = 640;

// Suffixes as the window offers them, most common first.
constexpr const char* kSuffixes[] = {"com", "com", "com", "net", "org", "cn", "com.cn", "info"};
constexpr std::size_t kSpreadSuffixes = 200;
constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";

// Status sets as registries give them for names in use.
constexpr const char* kStatuses[][3] = {
    {"client delete prohibited", "client transfer prohibited", "client update prohibited"},
    {"active", "client transfer prohibited", "server delete prohibited"},
    {"client transfer prohibited", "server transfer prohibited", "auto renew period"},
};
constexpr const char* kHosts[] = {"rdap.verisign.com", "rdap.publicinterestregistry.org",
                                  "whois.cnnic.cn", "rdap.identitydigital.services"};
constexpr const char* kHosters[] = {"domaincontrol.com", "registrar-servers.com",
                                    "cloudflare.com",    "hichina.com",
                                    "dnspod.net",        "awsdns-17.org"};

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

// The suffixes names are under: the window's, or 200 of the routed ones (TLDs and the public
// suffixes under them, every 36th in order, so long IDN and second-level ones come too).
std::vector<std::string> suffixesFor(bool spread) {
    if (!spread) {
        return {std::begin(kSuffixes), std::end(kSuffixes)};
    }
    std::vector<std::string> all;
    const auto routing = registry::Routing::bundled();
    for (const auto& [suffix, route] : routing->routes()) {
        all.push_back(suffix);
    }
    std::vector<std::string> chosen;
    const std::size_t step = std::max<std::size_t>(1, all.size() / kSpreadSuffixes);
    for (std::size_t i = 0; i < all.size() && chosen.size() < kSpreadSuffixes; i += step) {
        chosen.push_back(all[i]);
    }
    return chosen;
}

// Name `index`: a label of 4 to 18 characters (one in ten an IDN A-label, "xn--" and 6 to 14
// more), made unique by the index's digits, and a suffix.
void makeName(Random& random, std::size_t index, const std::vector<std::string>& suffixes,
              std::string& name) {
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
    name += suffixes[random.next(static_cast<std::uint32_t>(suffixes.size()))];
}

// Typical details of the name `index`: a registrar of a few thousand, name servers of a
// hosting company, dates around now.
registry::AnswerCache::Answer typicalAnswer(Random& random, std::size_t index) {
    registry::AnswerCache::Answer answer;
    answer.verdict = registry::Verdict::Registered;
    answer.host = kHosts[random.next(std::size(kHosts))];
    answer.checkedAt = std::chrono::system_clock::now();
    const auto& statuses = kStatuses[random.next(std::size(kStatuses))];
    answer.details.statuses.assign(std::begin(statuses), std::end(statuses));
    const std::int64_t registered = 946684800 + random.next(800000000);
    answer.details.registeredAt = registered;
    answer.details.expiresAt = registered + 365 * 86400 * (1 + random.next(30));
    answer.details.updatedAt = registered + random.next(700000000);
    answer.details.registrar = "Registrar " + std::to_string(random.next(3000)) + ", Inc.";
    const std::string hoster = kHosters[random.next(std::size(kHosters))];
    const std::string number = std::to_string(index % 97);
    answer.details.nameservers = {"ns" + number + "." + hoster, "ns" + number + "b." + hoster};
    return answer;
}

// Resident bytes per answer of one million stored, in this process; negative when it could
// not be measured.
double bytesPerAnswer(bool withDetails, bool spread) {
    const std::vector<std::string> suffixes = suffixesFor(spread);
    const auto now = registry::AnswerCache::Clock::now();
    registry::AnswerCache cache(kEntries, std::chrono::hours(1), std::chrono::minutes(5));
    Random random;
    Random detailRandom;
    detailRandom.state ^= 0x5555;
    std::string name;
    name.reserve(64);
    const long before = residentKiB();
    std::size_t nameBytes = 0;
    for (std::size_t i = 0; i < kEntries; ++i) {
        makeName(random, i, suffixes, name);
        nameBytes += name.size();
        if (withDetails) {
            cache.storeAnswer(name, typicalAnswer(detailRandom, i), now);
        } else {
            cache.store(name, i % 3 == 0 ? registry::Verdict::Registered : registry::Verdict::Free,
                        now);
        }
    }
    const long after = residentKiB();
    if (before < 0 || after < 0 || cache.size() != kEntries) {
        std::printf("%zu of %zu answers stored; no figure\n", cache.size(), kEntries);
        return -1;
    }
    std::printf(
        "%s%s: VmRSS %ld KiB empty, %ld KiB with %zu answers; names %.1f bytes on "
        "average\n",
        withDetails ? "with details" : "verdict only", spread ? ", names over 200 suffixes" : "",
        before, after, kEntries, static_cast<double>(nameBytes) / kEntries);
    std::fflush(stdout);
    return static_cast<double>(after - before) * 1024 / kEntries;
}

// bytesPerAnswer in a fresh child, so that one measurement leaves nothing behind for the next.
double inChild(bool withDetails, bool spread = false) {
    int fds[2];
    if (pipe(fds) != 0) {
        return -1;
    }
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        const double figure = bytesPerAnswer(withDetails, spread);
        const bool written = write(fds[1], &figure, sizeof figure) == sizeof figure;
        _exit(written ? 0 : 1);
    }
    close(fds[1]);
    double figure = -1;
    if (child < 0 || read(fds[0], &figure, sizeof figure) != sizeof figure) {
        figure = -1;
    }
    close(fds[0]);
    if (child > 0) {
        waitpid(child, nullptr, 0);
    }
    return figure;
}

}  // namespace

int main() {
    const double plain = inChild(false);
    const double detailed = inChild(true);
    const double spread = inChild(true, true);
    if (plain < 0 || detailed < 0 || spread < 0) {
        std::printf("GOAL 5  no figure\n");
        return 1;
    }
    const bool plainMet = reportFigure("5  resident memory per cached answer at 1 000 000", plain,
                                       " B", Bound::AtMost, kLimitBytes);
    const bool detailedMet =
        reportFigure("5b resident memory per cached answer with typical details at 1 000 000",
                     detailed, " B", Bound::AtMost, kLimitBytesWithDetails);
    const bool spreadMet = reportFigure(
        "5c resident memory per cached answer with typical details, names over 200 suffixes",
        spread, " B", Bound::AtMost, kLimitBytesWithDetails);
    return plainMet && detailedMet && spreadMet ? 0 : 1;
}
