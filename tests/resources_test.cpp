#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/check.h"
#include "tests/support/checktest.h"
#include "tests/support/rawserver.h"
#include "transport/curlhttpclient.h"

using namespace domainreg;
using testing_support::kBase;
using testing_support::kMarker;
using testing_support::okReply;
using testing_support::RawServer;
using testing_support::Script;
using testing_support::Step;

namespace {

// The process's open file descriptors, from Linux /proc.
int openFds() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

// A "VmRSS:" style field of /proc/self/status, in KiB.
std::int64_t statusKiB(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string name;
    std::int64_t value = 0;
    while (status >> name) {
        if (name == field + ":") {
            status >> value;
            return value;
        }
        status.ignore(1 << 20, '\n');
    }
    return -1;
}

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime (gcc ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();

// Under the address sanitizer freed blocks wait in a quarantine of up to 256 MiB, so the
// resident set grows whatever the code does: the live heap is what must stay flat.
std::int64_t memoryKiB() {
    return static_cast<std::int64_t>(__sanitizer_get_current_allocated_bytes() / 1024);
}
#else
std::int64_t memoryKiB() {
    return statusKiB("VmRSS");
}
#endif

// Starts a new peak of the resident set, so that VmHWM shows what comes after.
void resetPeakRss() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace

// Thousands of checks, healthy and faulty in turn: every line is right, and neither file
// descriptors nor resident memory grow with the count.
TEST(Resources, SoakKeepsDescriptorsAndMemoryFlat) {
    RawServer server;
    CurlHttpClient client{{std::chrono::milliseconds(2000), server.address()}};
    const Script faults[] = {
        {Step::send("HTTP/1.1 404 Not Found\r\nContent-Length: 16\r\n\r\n" + kMarker)},
        {Step::close()},
        {Step::reset()},
        {Step::send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + kMarker), Step::close()},
        {Step::send(okReply(kMarker, "X-Long: " + std::string(16385, 'a') + "\r\n"))},
        {Step::send(okReply(kMarker, "Location: http://elsewhere.example/\r\n"))},
        {Step::send("HTTP/1.1 200 OK\r\nContent-Length: 16\r\nContent-Length: 5\r\n\r\n" +
                    kMarker)},
        {Step::send("\x01\x02junk\r\n\r\n"), Step::close()},
    };
    const Script healthy[] = {
        {Step::send(okReply(kMarker, "Set-Cookie: sid=1; Path=/\r\n"))},
        {Step::send(okReply("taken", "Connection: close\r\n"))},
        {Step::send(okReply(kMarker, "Set-Cookie: big=" + std::string(5000, 'v') + "\r\n"))},
        {Step::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n" + kMarker +
                    "\r\n0\r\n\r\n")},
    };
    constexpr int kChecks = 5000;
    constexpr int kWarmUp = 200;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    int fdsAfterWarmUp = 0;
    std::int64_t memoryAfterWarmUp = 0;
    int done = 0;
    for (; done < kChecks && std::chrono::steady_clock::now() < deadline; ++done) {
        const bool faulty = done % 2 == 1;
        const Script& script = faulty ? faults[(done / 2) % std::size(faults)]
                                      : healthy[(done / 2) % std::size(healthy)];
        server.enqueue(script);
        const CheckOutcome outcome = checkAvailability(client, "abc", done % 13, "", "", kBase);
        CheckVerdict expected = CheckVerdict::QueryFailed;
        if (!faulty) {
            expected = script.front().bytes.find(kMarker) != std::string::npos
                           ? CheckVerdict::NotRegistered
                           : CheckVerdict::Registered;
        }
        ASSERT_EQ(outcome.line, resultLine("abc", done % 13, expected))
            << "check " << done << ": " << outcome.fetch.detail;
        server.forgetRequests();
        if (done + 1 == kWarmUp) {
            fdsAfterWarmUp = openFds();
            memoryAfterWarmUp = memoryKiB();
        }
    }
    ASSERT_GT(done, kWarmUp * 2) << "too few checks within the time bound";
    // The server may still be closing the last connection.
    for (int i = 0; i < 100 && server.openConnections() > 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_LE(openFds(), fdsAfterWarmUp);
    EXPECT_LT(memoryKiB() - memoryAfterWarmUp, 2 * 1024) << "after " << done << " checks";
}

// A reply of several GiB, generated as it is sent, is scanned in constant memory, and the
// marker in its last bytes is found. Each generated block ends in all but the last byte of
// the marker, so every block boundary is a near miss.
TEST(Resources, MultiGigabyteReplyInConstantMemory) {
    constexpr std::uint64_t kBlock = 1 << 20;
    constexpr std::uint64_t kBlocks = 4 * 1024 + 1;  // just over 4 GiB: past 32-bit lengths
    std::string block(kBlock - (kMarker.size() - 1), 'a');
    block += kMarker.substr(0, kMarker.size() - 1);

    RawServer server;
    CurlHttpClient client{{std::chrono::milliseconds(5000), server.address()}};
    const std::uint64_t length = kBlock * kBlocks + kMarker.size();
    server.enqueue(
        {Step::send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n"),
         Step::send(block, kBlocks), Step::send(kMarker)});

    resetPeakRss();
    const std::int64_t rssBefore = statusKiB("VmRSS");
    const CheckOutcome outcome = checkAvailability(client, "abc", 0, "", "", kBase);
    const std::int64_t peak = statusKiB("VmHWM");
    EXPECT_EQ(outcome.line, resultLine("abc", 0, CheckVerdict::NotRegistered))
        << outcome.fetch.detail;
    EXPECT_LT(peak - rssBefore, 32 * 1024) << "peak resident KiB " << peak;
}
