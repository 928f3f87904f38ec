// A long run of checks against fake registries that give every verdict and a share of faults:
// every answer must be right, the cache must sit at its bound, and the daemon's open
// descriptors and resident memory must stay flat from early in the run to its end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/gbk.h"
#include "tests/support/checkservice.h"
#include "tests/support/curlenv.h"
#include "tests/support/daemonprocess.h"
#include "tests/support/rawserver.h"
#include "tests/support/testpki.h"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

const auto* const curlEnvironment = ::testing::AddGlobalTestEnvironment(new CurlEnvironment);

constexpr std::size_t kCom = 0, kNet = 1, kCn = 11;

#if defined(__SANITIZE_ADDRESS__)
constexpr long kDefaultChecks = 100'000;       // the sanitizers slow every check several times
constexpr long kRssToleranceKiB = 160 * 1024;  // their quarantine fills up as the run goes
#else
constexpr long kDefaultChecks = 1'000'000;
constexpr long kRssToleranceKiB = 16 * 1024;
#endif
constexpr int kFdTolerance = 8;
constexpr int kCacheEntries = 500;
constexpr int kClients = 4;
constexpr int kSamples = 20;

// What a label asks of the fakes, by its first letter.
enum class Kind : char {
    Registered = 'r',
    Free = 'f',
    Unknown = 'u',  // the registry says it cannot answer now: never cached
    Fault = 'x',    // the registry resets, closes, or sends what is not an answer
    Stall = 's',    // the registry never answers: the lookup limit ends it
};

Script rdapAnswer(const RecordedRequest& request) {
    const std::string label = firstLabel(requestPath(request.bytes));
    const std::string name = label + ".com";
    switch (static_cast<Kind>(label.front())) {
        case Kind::Registered:
            return {Step::send(rdapReply(200, domainObject(name)))};
        case Kind::Free:
            return {Step::send(rdapReply(404, R"({"errorCode":404})"))};
        case Kind::Unknown:
            return {Step::send(rdapReply(503, "{}"))};
        case Kind::Stall:
            return {Step::hang()};
        case Kind::Fault:
            break;
    }
    switch (std::stoul(label.substr(1)) % 4) {
        case 0:
            return {Step::send("HTTP/1.1 200 OK\r\nContent-Length: 300\r\n\r\n{"), Step::reset()};
        case 1:
            return {Step::close()};
        case 2:
            return {Step::send(rdapReply(200, "{\"objectClassName\":"))};
        default:
            return {Step::send(rdapReply(200, domainObject("someone-else.com")))};
    }
}

Script whoisAnswer(const RecordedRequest& request) {
    const std::string label = firstLabel(request.bytes);
    switch (static_cast<Kind>(label.front())) {
        case Kind::Registered:
            return {Step::send("Domain Name: " + label + ".cn\r\n"), Step::close()};
        case Kind::Free:
            return {Step::send("No matching record.\r\n"), Step::close()};
        case Kind::Unknown:
            // Neither a verdict nor a rate limit (which would pause the whole registry).
            return {Step::send("Service temporarily unavailable, try again later.\r\n"),
                    Step::close()};
        default:
            return {Step::close()};
    }
}

// The next check of a client: a label whose first letter says the answer due, and a suffix.
struct Planned {
    std::string label;
    std::size_t row;
    Kind kind;
};

// Mostly a hot set of names that the cache keeps, some cold names that push others out of it,
// and a share of unknowns and faults that are asked of the registry every time.
class Planner {
public:
    explicit Planner(unsigned seed) : m_random(seed) {}

    Planned next() {
        // Per 100 000 checks: 2 stalls, 1 500 faults, 2 000 unknowns, the rest verdicts.
        const int roll = static_cast<int>(m_random() % 100000);
        Kind kind = roll % 2 ? Kind::Registered : Kind::Free;
        if (roll < 2) {
            kind = Kind::Stall;
        } else if (roll < 1500) {
            kind = Kind::Fault;
        } else if (roll < 3500) {
            kind = Kind::Unknown;
        }
        const bool cold = m_random() % 100 < 5;
        const unsigned index = cold ? m_random() % 1'000'000 : m_random() % 100;
        std::size_t row = m_random() % 5 == 0 ? kCn : kCom;
        if (kind == Kind::Stall) {
            row = kNet;  // a registry of their own, so that they hold up no other check
        } else if (kind == Kind::Fault) {
            row = kCom;
        }
        return {std::string(1, static_cast<char>(kind)) + std::to_string(index), row, kind};
    }

private:
    std::minstd_rand m_random;
};

bool answerIsRight(const Answer& answer, Kind kind) {
    const bool free = answer.body.find(domainreg::gbk::kNotRegisteredMarker) != std::string::npos;
    switch (kind) {
        case Kind::Registered:
            return answer.status == 200 && !free;
        case Kind::Free:
            return answer.status == 200 && free;
        default:
            return answer.status == 503 && !answer.retryAfter.empty();
    }
}

long checksToRun() {
    if (const char* text = std::getenv("DOMAINREG_SOAK_CHECKS")) {
        return std::atol(text);
    }
    return kDefaultChecks;
}

long metric(const std::string& page, const std::string& name) {
    const std::size_t at = page.find("\n" + name + " ");
    return at == std::string::npos ? -1 : std::atol(page.c_str() + at + name.size() + 2);
}

TEST(Soak, EveryAnswerRightWhileDescriptorsMemoryAndCacheStayFlat) {
    const long total = checksToRun();
    TestPki pki;
    RawServer rdap(tlsServer(pki, CertKind::Good, rdapAnswer));
    RawServer stalls(tlsServer(pki, CertKind::Good, rdapAnswer));
    ServerOptions whoisOptions;
    whoisOptions.framing = Framing::Line;
    whoisOptions.responder = whoisAnswer;
    RawServer whois(whoisOptions);

    const auto dir =
        std::filesystem::temp_directory_path() / ("checkd-soak-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    auto base = [](const RawServer& server) {
        return "\"https://127.0.0.1:" + std::to_string(server.port()) + "/rdap/\"";
    };
    const std::string bootstrap =
        R"({"version":"1.0","publication":"2026-01-01T00:00:00Z","services":[[["com"],[)" +
        base(rdap) + R"(]],[["net"],[)" + base(stalls) + "]]]}";
    DaemonProcess daemon(
        DOMAINREG_CHECKD_EXECUTABLE,
        {"--rdap-bootstrap", writeFile(dir / "dns.json", bootstrap), "--whois",
         "cn=127.0.0.1:" + std::to_string(whois.port()), "--cacert", pki.caFile(),
         "--lookup-timeout", "1", "--connect-timeout", "1", "--cache-entries",
         std::to_string(kCacheEntries), "--ttl-registered", "3600", "--ttl-free", "3600"});

    std::atomic<long> started{0};
    std::atomic<long> wrong{0};
    std::mutex mutex;
    std::vector<std::string> firstWrong;
    std::vector<ProcessUsage> samples;

    auto client = [&](unsigned seed) {
        CheckClient checks;
        Planner planner(seed);
        for (long n; (n = started.fetch_add(1)) < total;) {
            const Planned planned = planner.next();
            const Answer answer = checks.ask(daemon.port(), planned.label, planned.row);
            if (!answerIsRight(answer, planned.kind)) {
                ++wrong;
                std::lock_guard lock(mutex);
                if (firstWrong.size() < 10) {
                    firstWrong.push_back(planned.label + " row " + std::to_string(planned.row) +
                                         ": " + std::to_string(answer.status));
                }
            }
            if (n % (total / kSamples + 1) == 0) {
                std::lock_guard lock(mutex);
                samples.push_back(processUsage(daemon.pid()));
                // The fakes' own records would grow the test, not the daemon.
                rdap.forgetRequests();
                whois.forgetRequests();
                stalls.forgetRequests();
            }
        }
    };
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back(client, 1234u + i);
    }
    for (auto& thread : clients) {
        thread.join();
    }
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
    samples.push_back(processUsage(daemon.pid()));
    std::cout << total << " checks in " << seconds.count() << " s\n";

    EXPECT_EQ(wrong.load(), 0);
    for (const std::string& line : firstWrong) {
        ADD_FAILURE() << line;
    }

    const std::string metrics =
        rawExchange(daemon.port(),
                    "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(daemon.port()) +
                        "\r\nConnection: close\r\n\r\n",
                    10s);
    EXPECT_EQ(metric(metrics, "domainreg_cache_entries"), kCacheEntries) << metrics;
    EXPECT_GT(metric(metrics, "domainreg_cache_hits_total"), total / 2) << metrics;

    // Early: once a quarter of the run has warmed every pool; late: every sample after it.
    ASSERT_GE(samples.size(), 8u);
    const ProcessUsage early = samples[samples.size() / 4];
    for (std::size_t i = samples.size() / 4; i < samples.size(); ++i) {
        std::cout << "sample " << i << ": " << samples[i].openFds << " fds, " << samples[i].rssKiB
                  << " KiB\n";
        EXPECT_LE(samples[i].openFds, early.openFds + kFdTolerance) << "sample " << i;
        EXPECT_LE(samples[i].rssKiB, early.rssKiB + kRssToleranceKiB) << "sample " << i;
    }
    EXPECT_EQ(daemon.stop(15s), 0);
    std::filesystem::remove_all(dir);
}

}  // namespace
