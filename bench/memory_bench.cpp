// Peak resident memory of one check of a 1 GiB reply against one check of a 1 KiB reply.
// Each check runs in a fresh child process (this program, started again with --child), which
// reports the high-water mark of its own resident memory, so the two peaks never mix.

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/goals.h"
#include "bench/loopbackserver.h"
#include "bench/samplepage.h"
#include "core/check.h"
#include "transport/curlhttpclient.h"

using namespace domainreg;
using namespace domainreg::bench;

namespace {

constexpr std::string_view kServiceBase = "http://check.service.example";
constexpr int kRounds = 3;
constexpr double kLimitKiB = 1024;

struct ReplySize {
    const char* name;
    std::uint64_t bodySize;
    std::size_t blockSize;
};

constexpr ReplySize kSmall{"1 KiB reply", 1024, 1024};
constexpr ReplySize kLarge{"1 GiB reply", std::uint64_t{1} << 30, 65536};

// VmHWM of this process in KiB: the peak since exec, unlike ru_maxrss, which keeps the peak of
// the parent's image that the child started as.
long peakResidentKiB() {
    return domainreg::bench::statusKiB("VmHWM");
}

int runChild(const char* address) {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        return 2;
    }
    int status = 0;
    {
        CurlHttpClient client({std::chrono::seconds(30), address});
        const CheckOutcome outcome = checkAvailability(client, "example", 0, "", "", kServiceBase);
        if (outcome.verdict == CheckVerdict::Registered) {
            std::printf("%ld\n", peakResidentKiB());
        } else {
            std::fprintf(stderr, "check failed: %s\n", outcome.fetch.detail.c_str());
            status = 1;
        }
    }
    curl_global_cleanup();
    return status;
}

// Runs one check in a child process and returns its peak in KiB, or -1.
long peakOfCheck(const std::string& self, const LoopbackServer& server) {
    const std::string command = "'" + self + "' --child " + server.address();
    FILE* child = ::popen(command.c_str(), "r");
    if (child == nullptr) {
        return -1;
    }
    long peak = -1;
    if (std::fscanf(child, "%ld", &peak) != 1) {
        peak = -1;
    }
    return ::pclose(child) == 0 ? peak : -1;
}

long median(std::vector<long> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--child") == 0) {
        return runChild(argv[2]);
    }
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const LoopbackServer small({samplePage(kSmall.blockSize, false), kSmall.bodySize});
    const LoopbackServer large({samplePage(kLarge.blockSize, false), kLarge.bodySize});

    std::vector<long> smallPeaks;
    std::vector<long> largePeaks;
    for (int round = 0; round < kRounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        largePeaks.push_back(peakOfCheck(self, large));
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        smallPeaks.push_back(peakOfCheck(self, small));
        std::printf("round %d: %s peak %ld KiB (%.2f s), %s peak %ld KiB\n", round + 1, kLarge.name,
                    largePeaks.back(), took.count(), kSmall.name, smallPeaks.back());
        if (largePeaks.back() < 0 || smallPeaks.back() < 0) {
            std::printf("GOAL 4  a check failed; no figure\n");
            return 1;
        }
    }
    const double difference = static_cast<double>(median(largePeaks) - median(smallPeaks));
    const bool met = reportFigure("4  peak RSS, 1 GiB reply - 1 KiB reply (medians)", difference,
                                  " KiB", Bound::Below, kLimitKiB);
    return met ? 0 : 1;
}
